#pragma once
// The operating system's cause of a failed call, one type for every component: the error number,
// shown as the C library describes it. A failed operation pairs it with what was attempted.

#include <string>

#include "ipu_common/error.hpp"

namespace ipu_common {

class OsError final : public ErrorCause {
 public:
  explicit OsError(int code) : code_(code) {}
  // The calling thread's last error (errno), read now.
  static OsError last();

  int code() const { return code_; }
  // The C library's description: "No such file or directory".
  std::string description() const;
  // "No such file or directory (os error 2)".
  std::string to_string() const override;
  // Os { code: 2, message: "No such file or directory" }
  std::string debug_string() const override;
  friend bool operator==(const OsError& a, const OsError& b) { return a.code_ == b.code_; }

 private:
  int code_;
};

// What was attempted and why the operating system refused it.
struct IoFailure {
  std::string operation;
  OsError source;

  // "open IPU device: No such file or directory (os error 2)".
  std::string to_string() const { return operation + ": " + source.to_string(); }
  // operation: "open IPU device", source: Os { code: 2, message: "No such file or directory" }
  std::string debug_record() const;
  friend bool operator==(const IoFailure&, const IoFailure&) = default;
};

}  // namespace ipu_common

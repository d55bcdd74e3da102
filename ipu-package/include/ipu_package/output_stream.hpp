#pragma once
// The writable byte stream that a file writer takes over: an owned file descriptor, closed when the
// stream is closed explicitly or destroyed. Writes loop over short writes and EINTR; a failed close
// is reported, since for some file systems it is the first sign that written data was lost.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "ipu_common/expected.hpp"
#include "ipu_package/error.hpp"

namespace ipu_package {

// The two system calls the stream makes; a test substitutes them to force short writes, EINTR and
// failed closes.
struct StreamCalls {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*close)(int fd);
  static StreamCalls system();
};

class OutputStream {
 public:
  // Takes ownership of an open, writable descriptor.
  explicit OutputStream(int fd, StreamCalls calls = StreamCalls::system()) : fd_(fd), calls_(calls) {}
  // Creates or truncates the file, write-only and close-on-exec.
  static ipu_common::Result<OutputStream, IoError> create(const std::filesystem::path& path);

  OutputStream(OutputStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)), calls_(other.calls_) {}
  OutputStream& operator=(OutputStream&& other) noexcept;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  bool is_open() const { return fd_ >= 0; }

  // Writes every byte, resuming after short writes and EINTR.
  ipu_common::Result<void, IoError> write_all(std::span<const uint8_t> bytes);
  // Closes the descriptor once; later calls do nothing. EINTR counts as closed: Linux has released
  // the descriptor by then and retrying could close someone else's.
  ipu_common::Result<void, IoError> close();

 private:
  int fd_;
  StreamCalls calls_;
};

}  // namespace ipu_package

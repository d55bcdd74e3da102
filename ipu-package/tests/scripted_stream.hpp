#pragma once
// A scripted descriptor for stream tests: by default every other write is interrupted and the rest
// take at most 5 bytes; writes or the close can be made to fail. The state is global because the stream's calls
// are plain function pointers.

#include <cerrno>

#include "ipu_package/application.hpp"
#include "ipu_package/output_stream.hpp"

namespace ipu_package::test {

struct Script {
  Bytes received;
  int writes = 0;
  int closes = 0;
  int close_errno = 0;
  int write_errno = 0;  // fail every write with this once non-zero
  bool interrupt = true;  // every other write fails with EINTR
  size_t chunk = 5;       // the most bytes one write takes
};

inline Script script;

inline ssize_t scripted_write(int, const void* data, size_t size) {
  ++script.writes;
  if (script.write_errno != 0) {
    errno = script.write_errno;
    return -1;
  }
  if (script.interrupt && script.writes % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  size_t n = size < script.chunk ? size : script.chunk;
  const auto* bytes = static_cast<const uint8_t*>(data);
  script.received.insert(script.received.end(), bytes, bytes + n);
  return static_cast<ssize_t>(n);
}

inline int scripted_close(int) {
  ++script.closes;
  if (script.close_errno != 0) {
    errno = script.close_errno;
    return -1;
  }
  return 0;
}

// Resets the script and returns a stream over it.
inline OutputStream scripted_stream() {
  script = Script{};
  return OutputStream(100, StreamCalls{scripted_write, scripted_close});
}

}  // namespace ipu_package::test

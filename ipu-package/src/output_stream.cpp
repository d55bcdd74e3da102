/*
 * Owns a file descriptor and sends writes and closes through a StreamCalls table; system() fills
 * that table with the real calls. write_all keeps writing until every byte is accepted. close
 * releases the descriptor once, and both the destructor and move assignment call it.
 */
#include "ipu_package/output_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ipu_package {

StreamCalls StreamCalls::system() { return StreamCalls{::write, ::close}; }

ipu_common::Result<OutputStream, IoError> OutputStream::create(const std::filesystem::path& path) {
  // An existing file is truncated; new files get mode 0644 before the process umask applies.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return OutputStream(fd);
}

OutputStream& OutputStream::operator=(OutputStream&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    calls_ = other.calls_;
  }
  return *this;
}

OutputStream::~OutputStream() { (void)close(); }

ipu_common::Result<void, IoError> OutputStream::write_all(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  while (!bytes.empty()) {
    ssize_t written = calls_.write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      // Interrupted writes are retried, and partial writes advance through the remainder.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A zero-byte write of a non-empty buffer would loop for ever.
    if (written == 0) return std::unexpected(IoError("write accepted no bytes"));
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return {};
}

ipu_common::Result<void, IoError> OutputStream::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // The descriptor is marked closed before the call, so EINTR counts as closed and a second close
  // does nothing.
  if (calls_.close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace ipu_package

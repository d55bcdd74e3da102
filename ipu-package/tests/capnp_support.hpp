#pragma once
// Test support: run a writer into memory, read our bytes back with the Cap'n Proto library, and take
// the library's own bytes of a message it built.

#include <sys/mman.h>
#include <unistd.h>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ipu_package/application.hpp"
#include "ipu_package/output_stream.hpp"

namespace ipu_package::test {

// Runs `write` on a stream over an anonymous in-memory file and returns what it wrote.
template <class Write>
Bytes written_bytes(Write&& write) {
  int fd = memfd_create("ipu-package-test", MFD_CLOEXEC);
  if (fd < 0) return {};
  int writer_fd = dup(fd);
  write(OutputStream(writer_fd));
  Bytes bytes;
  off_t size = lseek(fd, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(size));
  if (size > 0 && pread(fd, bytes.data(), bytes.size(), 0) != size) bytes.clear();
  close(fd);
  return bytes;
}

// Our bytes as a message the library reads (copied to word alignment).
class DecodedMessage {
 public:
  explicit DecodedMessage(const Bytes& bytes) : words_(kj::heapArray<capnp::word>((bytes.size() + 7) / 8)) {
    std::memset(words_.begin(), 0, words_.size() * sizeof(capnp::word));
    std::memcpy(words_.begin(), bytes.data(), bytes.size());
    capnp::ReaderOptions options;
    options.traversalLimitInWords = uint64_t{1} << 40;
    reader_ = std::make_unique<capnp::FlatArrayMessageReader>(words_.asPtr(), options);
  }
  template <class T>
  typename T::Reader root() {
    return reader_->getRoot<T>();
  }

 private:
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

inline Bytes library_bytes(::capnp::MessageBuilder& message) {
  kj::Array<capnp::word> flat = capnp::messageToFlatArray(message);
  auto bytes = flat.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

template <class Reader>
Bytes canonical(Reader reader) {
  kj::Array<capnp::word> words = capnp::canonicalize(reader);
  auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

inline std::vector<uint32_t> segment_table(const Bytes& file) {
  auto u32 = [&](size_t at) {
    return uint32_t{file[at]} | uint32_t{file[at + 1]} << 8 | uint32_t{file[at + 2]} << 16 | uint32_t{file[at + 3]} << 24;
  };
  std::vector<uint32_t> sizes;
  if (file.size() < 8) return sizes;
  uint32_t count = u32(0) + 1;
  for (uint32_t i = 0; i < count; ++i) sizes.push_back(u32(4 + 4 * i));
  return sizes;
}

// Bytes that do not compress: a fixed xorshift sequence.
inline Bytes noise(size_t n, uint64_t seed = 0x9E3779B97F4A7C15ull) {
  Bytes bytes(n);
  uint64_t x = seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

inline kj::ArrayPtr<const kj::byte> as_kj(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace ipu_package::test

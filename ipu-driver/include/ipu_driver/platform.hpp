#pragma once
// The narrow seam between the driver and the operating system: the device node, its register window,
// control requests, the signal mask, the page size and a monotonic clock. The program only ever uses
// `linux_platform()`; tests put a simulated card in its place.
//
// Failures follow the system calls' convention: -1 (or a null window) with errno set, so that
// `io_error` captures the cause exactly as it would after the real call.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ipu_driver {

class Platform {
 public:
  virtual ~Platform() = default;

  // open(2) with the given flags; the descriptor, or -1.
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  // A shared read-write mapping of `size` bytes of `fd` at offset 0; null on failure.
  virtual void* map_window(int fd, std::size_t size) = 0;
  virtual int unmap_window(void* base, std::size_t size) = 0;
  // ioctl(2); `argument` is a plain number or the address of a record. Any result but 0 is a failure.
  virtual int ioctl(int fd, uint64_t request, uint64_t argument) = 0;
  // One 32-bit load or store at `base` + `offset` of a mapped window. On the real card these are
  // single volatile accesses that cannot fail; false (errno set) is a fault that only a stand-in reports.
  virtual bool read_register(void* base, uint32_t offset, uint32_t& value) = 0;
  virtual bool write_register(void* base, uint32_t offset, uint32_t value) = 0;
  // Blocks every signal for the calling thread; 0, or -1 with errno set.
  virtual int block_all_signals() = 0;
  virtual std::size_t page_size() = 0;
  virtual std::chrono::nanoseconds monotonic_now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// The operating system itself.
Platform& linux_platform();

}  // namespace ipu_driver

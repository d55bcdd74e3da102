// The only place that talks to the operating system directly.

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host_memory.hpp"
#include "ipu_driver/platform.hpp"

namespace ipu_driver {
namespace {

// Each override calls the matching system function directly. The register accessors always report
// success.
class LinuxPlatform final : public Platform {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }

  int close(int fd) override { return ::close(fd); }

  void* map_window(int fd, std::size_t size) override {
    // MAP_SHARED at offset 0 makes stores reach the device. MAP_FAILED becomes null, which is what
    // Device::open checks for.
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : base;
  }

  int unmap_window(void* base, std::size_t size) override { return ::munmap(base, size); }

  int ioctl(int fd, uint64_t request, uint64_t argument) override {
    return ::ioctl(fd, static_cast<unsigned long>(request), static_cast<unsigned long>(argument));
  }

  bool read_register(void* base, uint32_t offset, uint32_t& value) override {
    // The volatile access keeps each read and write a single 32-bit load or store that the
    // compiler cannot drop, merge or reorder with other volatile accesses.
    value = *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(base) + offset);
    return true;
  }

  bool write_register(void* base, uint32_t offset, uint32_t value) override {
    *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(base) + offset) = value;
    return true;
  }

  int block_all_signals() override {
    sigset_t all;
    if (sigfillset(&all) != 0) return -1;
    // pthread_sigmask reports its error as the result, not through errno.
    if (int error = pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
      errno = error;
      return -1;
    }
    return 0;
  }

  std::size_t page_size() override { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  std::chrono::nanoseconds monotonic_now() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 500 ns give 2000000500 ns.
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  void sleep(std::chrono::nanoseconds duration) override {
    // Zero or negative durations return without a system call.
    if (duration <= std::chrono::nanoseconds::zero()) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // When a signal interrupts the sleep, it restarts with the remaining time, so the full
    // duration passes. Any other failure ends the sleep early.
    timespec wanted{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
    timespec left{};
    while (::nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
  }
};

}  // namespace

Platform& linux_platform() {
  // A single instance is shared by all callers and built on first use.
  static LinuxPlatform platform;
  return platform;
}

namespace detail {

void* map_host_memory(std::size_t size) {
  // fd -1 with MAP_ANONYMOUS gives memory with no backing file. MAP_POPULATE faults the pages in
  // when the mapping is made.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
}

void unmap_host_memory(void* data, std::size_t size) { ::munmap(data, size); }

}  // namespace detail
}  // namespace ipu_driver

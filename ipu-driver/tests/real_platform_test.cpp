// The real path, run against what this machine has: no accelerator node, and ordinary files.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "ipu_common/log.hpp"
#include "ipu_driver/buffer.hpp"
#include "ipu_driver/device.hpp"

namespace ipu_driver {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

bool mapped(const fs::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path.string()) != std::string::npos) return true;
  return false;
}

TEST(RealDeviceTest, MissingNodeFailsToOpen) {
  const std::string path = (fs::temp_directory_path() / ("ipu-driver-missing-" + std::to_string(::getpid()))).string();
  ipu_common::log::ScopedCapture capture;
  auto device = Device::open(path);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().to_string(), "open IPU device: No such file or directory (os error 2)");
  ASSERT_EQ(capture.sink().with_message("opening IPU device").size(), 1u);
  EXPECT_EQ(capture.sink().with_message("opening IPU device")[0]->value("path"), path);
}

// A regular file maps like the register window but refuses the first control request, so the
// failure path after the mapping runs for real.
TEST(RealDeviceTest, RegularFileIsMappedThenRefusedAndReleased) {
  const fs::path path = fs::temp_directory_path() / ("ipu-driver-window-" + std::to_string(::getpid()));
  {
    std::ofstream file(path, std::ios::binary);
    const std::string window(Device::config_size, '\0');
    file.write(window.data(), static_cast<std::streamsize>(window.size()));
  }
  const std::size_t descriptors = open_descriptors();

  auto device = Device::open(path.string());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().to_string(), "attach IPU: Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_FALSE(mapped(path));
  fs::remove(path);
}

// The operating system for everything but the control requests, which a regular file refuses; they
// succeed here so that a device opens on the file and its register window is the file's mapping.
class FileWindowPlatform final : public Platform {
 public:
  int open(const char* path, int flags) override { return real_.open(path, flags); }
  int close(int fd) override { return real_.close(fd); }
  void* map_window(int fd, std::size_t size) override { return real_.map_window(fd, size); }
  int unmap_window(void* base, std::size_t size) override { return real_.unmap_window(base, size); }
  int ioctl(int, uint64_t, uint64_t) override { return 0; }
  bool read_register(void* base, uint32_t offset, uint32_t& value) override {
    return real_.read_register(base, offset, value);
  }
  bool write_register(void* base, uint32_t offset, uint32_t value) override {
    return real_.write_register(base, offset, value);
  }
  int block_all_signals() override { return real_.block_all_signals(); }
  std::size_t page_size() override { return real_.page_size(); }
  std::chrono::nanoseconds monotonic_now() override { return real_.monotonic_now(); }
  void sleep(std::chrono::nanoseconds duration) override { real_.sleep(duration); }

 private:
  Platform& real_ = linux_platform();
};

std::vector<uint8_t> file_bytes(int fd, off_t offset, std::size_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(::pread(fd, bytes.data(), size, offset), static_cast<ssize_t>(size));
  return bytes;
}

// Register accesses are single 32-bit loads and stores at window base + offset, in the host's
// little-endian order: a write lands in exactly those four bytes of the file, and a read sees what
// the file holds there.
TEST(RealRegisterWindowTest, AccessesLandAtTheirOffsetInTheMappedFile) {
  const fs::path path = fs::temp_directory_path() / ("ipu-driver-registers-" + std::to_string(::getpid()));
  {
    std::ofstream file(path, std::ios::binary);
    const std::string window(Device::config_size, '\0');
    file.write(window.data(), static_cast<std::streamsize>(window.size()));
  }
  FileWindowPlatform platform;
  {
    auto device = Device::open(platform, path.string());
    ASSERT_TRUE(device) << device.error();
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(device->write_config(0x7FFFC, 0xA1B2C3D4));
    EXPECT_EQ(file_bytes(fd, 0x7FFF8, 8), (std::vector<uint8_t>{0, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(device->read_config(0x7FFFC).value(), 0xA1B2C3D4u);

    ASSERT_TRUE(device->write_config(0x302C, 0x0102));
    EXPECT_EQ(file_bytes(fd, 0x3028, 12), (std::vector<uint8_t>{0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));

    const uint8_t written[4] = {0x78, 0x56, 0x34, 0x12};
    ASSERT_EQ(::pwrite(fd, written, 4, 0x3030), 4);
    EXPECT_EQ(device->read_config(0x3030).value(), 0x12345678u);
    EXPECT_EQ(device->read_config(0).value(), 0u);

    // Beyond the window nothing is touched.
    EXPECT_FALSE(device->write_config(0x80000, 1));
    ::close(fd);
  }
  EXPECT_FALSE(mapped(path));
  fs::remove(path);
}

TEST(RealHostBufferTest, SizesZeroAndOne) {
  auto empty = HostBuffer::create(0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "allocate pinned host buffer: Invalid argument (os error 22)");

  auto one = HostBuffer::create(1);
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  ASSERT_EQ(one->bytes_mut().size(), 1u);
  EXPECT_EQ(one->bytes_mut()[0], 0);
  one->bytes_mut()[0] = 0xA5;
  EXPECT_EQ(static_cast<const uint8_t*>(one->data())[0], 0xA5);
}

TEST(RealHostBufferTest, MovedBufferIsReleasedOnce) {
  auto buffer = HostBuffer::create(3 * 4096);
  ASSERT_TRUE(buffer);
  HostBuffer moved = std::move(*buffer);
  EXPECT_EQ(buffer->data(), nullptr);
  EXPECT_EQ(moved.size(), 3u * 4096);
  for (uint8_t byte : moved.bytes_mut()) ASSERT_EQ(byte, 0);
}

// In a thread of its own: the mask stays blocked for good.
TEST(RealSignalTest, BlocksEverySignalOfTheCallingThread) {
  bool ok = false, usr1 = false, term = false, rtmax = false;
  std::thread([&] {
    ok = block_device_interrupt_signals().has_value();
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    usr1 = sigismember(&now, SIGUSR1) == 1;
    term = sigismember(&now, SIGTERM) == 1;
    rtmax = sigismember(&now, SIGRTMAX) == 1;
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(usr1);
  EXPECT_TRUE(term);
  EXPECT_TRUE(rtmax);
}

}  // namespace
}  // namespace ipu_driver

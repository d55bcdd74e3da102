// The real path, run against what this machine has: no accelerator node, and ordinary files.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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

/*
 * Tests OutputStream over a scripted descriptor and over real files. write_all must resume after
 * interrupted and short writes. Write and close failures become IoErrors. Closing is idempotent,
 * and the destructor closes the stream. create must truncate an existing file and report the errno
 * when it fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "capnp_support.hpp"
#include "fixtures.hpp"
#include "scripted_stream.hpp"
#include "ipu_package/output_stream.hpp"

using namespace ipu_package;
using namespace ipu_package::test;



TEST(OutputStream, ResumesAfterShortWritesAndInterrupts) {
  OutputStream stream = scripted_stream();
  Bytes content = counting_bytes(23);
  ASSERT_TRUE(stream.write_all(content));
  EXPECT_EQ(script.received, content);
  EXPECT_EQ(script.writes, 10);  // 5 interrupted, 5 short
  ASSERT_TRUE(stream.close());
  EXPECT_EQ(script.closes, 1);
  EXPECT_TRUE(stream.close());  // closing again does nothing
  EXPECT_EQ(script.closes, 1);
}

TEST(OutputStream, ReportsFailedWritesAndCloses) {
  {
    OutputStream stream = scripted_stream();
    script.write_errno = ENOSPC;
    auto written = stream.write_all(counting_bytes(4));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), IoError::from_errno(ENOSPC));
  }
  EXPECT_EQ(script.closes, 1);  // released by the destructor

  OutputStream stream = scripted_stream();
  script.close_errno = EIO;
  auto closed = stream.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), IoError::from_errno(EIO));
  // A failed close still leaves the stream closed, so the close is not retried.
  EXPECT_FALSE(stream.is_open());

  // EINTR from close: Linux has released the descriptor; it is neither retried nor a failure.
  OutputStream interrupted = scripted_stream();
  script.close_errno = EINTR;
  EXPECT_TRUE(interrupted.close());
  EXPECT_EQ(script.closes, 1);
}

TEST(OutputStream, CreateTruncatesAndReportsErrors) {
  char path[] = "/tmp/ipu-package-stream-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old content", 11), 11);
  close(fd);
  {
    auto stream = OutputStream::create(path);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_all(Bytes{'n', 'e', 'w'}));
  }
  char buffer[16] = {};
  fd = open(path, O_RDONLY);
  // Only the 3 new bytes remain of the 11 written before, because create truncates the file.
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 3);
  close(fd);
  unlink(path);

  auto missing = OutputStream::create("/nonexistent-directory/file");
  ASSERT_FALSE(missing);
  // A missing directory is reported with the OS code ENOENT.
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

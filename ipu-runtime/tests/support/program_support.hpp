#pragma once
// Support for the program's tests: a scratch directory, an environment table that records what the
// program looked up, small files, and a run of the built program with a chosen environment.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hestrel/environment.hpp"

namespace ipu_runtime::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hestrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A new directory with exactly this mode, owner and group, whatever the umask; another owner takes
// root.
inline std::filesystem::path owned_directory(const std::filesystem::path& path, mode_t mode, uid_t owner, gid_t group) {
  std::filesystem::create_directory(path);
  EXPECT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

// The scratch directory made `owner`'s own (0755), for a child that runs as that user; its path, canonical.
inline std::filesystem::path owned_scratch(const ScratchDirectory& scratch, uid_t owner) {
  const std::filesystem::path root = std::filesystem::canonical(scratch.path());
  EXPECT_EQ(::chown(root.c_str(), owner, owner), 0);
  EXPECT_EQ(::chmod(root.c_str(), 0755), 0);
  return root;
}

// The type and permission bits of what is at the path, a link itself rather than what it leads to.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

// An access ACL as the kernel stores it: version 2, then (tag, permissions, id) entries, little-endian.
inline constexpr uint16_t acl_user_obj = 0x01, acl_named_user = 0x02, acl_group_obj = 0x04,
                          acl_named_group = 0x08, acl_mask = 0x10, acl_other = 0x20;
inline constexpr uint32_t acl_no_id = 0xFFFFFFFF;
// The kernel takes the entries only in the order of their tags and ids.
inline std::vector<char> access_acl(std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::ranges::sort(entries, [](const auto& a, const auto& b) {
    return std::pair(std::get<0>(a), std::get<2>(a)) < std::pair(std::get<0>(b), std::get<2>(b));
  });
  std::vector<char> bytes;
  const auto put = [&](uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);
  for (const auto& [tag, permissions, id] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return bytes;
}

// user rw-, user 4242 rw-, group r--, mask rw-, other ---: the mode shows the mask as the group's.
inline std::vector<char> acl_with_a_named_user() {
  return access_acl({{acl_user_obj, 6, acl_no_id},
                     {acl_named_user, 6, 4242},
                     {acl_group_obj, 4, acl_no_id},
                     {acl_mask, 6, acl_no_id},
                     {acl_other, 0, acl_no_id}});
}

inline bool set_access_acl(const std::filesystem::path& path, const std::vector<char>& acl) {
  return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

inline std::vector<char> acl_of(const std::filesystem::path& path) {
  std::vector<char> bytes(1024);
  const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
  bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return bytes;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An environment from a table; remembers every name looked up, in order.
class TableEnvironment {
 public:
  TableEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values = {})
      : values_(values), looked_up_(std::make_shared<std::vector<std::string>>()) {}
  // A copy has the same values and a log of its own.
  TableEnvironment(const TableEnvironment& other)
      : values_(other.values_), looked_up_(std::make_shared<std::vector<std::string>>()) {}
  TableEnvironment& operator=(const TableEnvironment&) = delete;

  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }

  hestrel::Environment environment() const {
    return hestrel::Environment([values = values_, log = looked_up_](const std::string& name) {
      log->push_back(name);
      std::optional<std::string> value;
      if (const auto it = values.find(name); it != values.end()) value = it->second;
      return value;
    });
  }

  const std::vector<std::string>& looked_up() const { return *looked_up_; }
  bool was_looked_up(const std::string& name) const {
    return std::find(looked_up_->begin(), looked_up_->end(), name) != looked_up_->end();
  }

 private:
  std::map<std::string, std::string> values_;
  std::shared_ptr<std::vector<std::string>> looked_up_;
};

// Everything written into a FIFO until its last writer closes it. The reader is in place before anyone
// writes, so that a writer never waits for it, and a writer of its own keeps it from seeing the end
// too early; `finish()` lets it reach the end, once the other writers are done, and gives what it read.
class FifoReader {
 public:
  explicit FifoReader(const std::filesystem::path& fifo)
      : read_end_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        keeper_(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)) {
    if (read_end_ < 0 || keeper_ < 0) ADD_FAILURE() << "cannot open the FIFO " << fifo;
    ::fcntl(read_end_, F_SETFL, 0);
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t n = 0;
      while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) received_.append(buffer, static_cast<size_t>(n));
    });
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader() { (void)finish(); }

  std::string finish() {
    if (keeper_ >= 0) ::close(std::exchange(keeper_, -1));
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) ::close(std::exchange(read_end_, -1));
    return received_;
  }

 private:
  int read_end_;
  int keeper_;
  std::string received_;
  std::thread reader_;
};

struct ProgramRun {
  pid_t pid = 0;  // names the run's work directory
  int wait_status = 0;
  std::string standard_output;
  std::string standard_error;

  bool exited_with(int code) const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }
};

// Runs the built program with exactly `environment` (PATH is added, for the stand-in compiler's
// preprocessor), its output collected in files under `scratch`.
inline ProgramRun run_program(std::map<std::string, std::string> environment, const std::filesystem::path& scratch) {
  if (const char* path = std::getenv("PATH")) environment.emplace("PATH", path);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::filesystem::path out = scratch / "program.stdout";
  const std::filesystem::path err = scratch / "program.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = HESTREL_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  ProgramRun run;
  const int rc = ::posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  while (::waitpid(run.pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
  run.standard_output = read_text(out);
  run.standard_error = read_text(err);
  return run;
}

}  // namespace ipu_runtime::testing

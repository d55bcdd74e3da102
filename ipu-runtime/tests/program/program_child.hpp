#pragma once
// The built program as a child process that a test can set up as a hostile user would: standard
// descriptors closed, standard input a file or a pipe, standard output a pipe nobody reads, further
// descriptors of its own, a file-size limit, a signal while it runs, another user or a user namespace
// of its own. Its standard output and error go to files under a scratch directory; it inherits no
// other descriptor of the test. A test's own code can run as another user too (`run_as`).

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_support.hpp"

namespace ipu_runtime::testing {

// Who a forked child becomes, in this order: files mounted over others in a mount namespace of its
// own (a user list of the test's, say); another user, with the group of the same number and no other
// group; a user namespace of its own that maps only that user, as root inside (`unshare -r`), where
// every other owner shows as the overflow uid.
struct Identity {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> mounted = {};  // (file, over)
  std::optional<uid_t> user = {};
  bool own_user_namespace = false;

  // Takes the identity; false when the kernel refuses any step. Makes only system calls, so that a
  // child of a forked process may call it.
  bool take(const std::string& id_map) const {
    if (!mounted.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
      for (const auto& [file, over] : mounted)
        if (::mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                 ::setresuid(*user, *user, *user) != 0))
      return false;
    if (!own_user_namespace) return true;
    // A change of user leaves the process undumpable, and its /proc files root's: its maps could not be
    // written.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0 || ::unshare(CLONE_NEWUSER) != 0) return false;
    const auto write = [](const char* path, std::string_view text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    return write("/proc/self/setgroups", "deny") && write("/proc/self/uid_map", id_map) &&
           write("/proc/self/gid_map", id_map);
  }
  // What the namespace's maps hold: root inside is the user outside.
  std::string id_map() const { return "0 " + std::to_string(user.value_or(::geteuid())) + " 1"; }
};

// The exit status of a child that could not take its identity: the test skips.
inline constexpr int identity_refused = 77;

// Runs `body` in a forked child that has taken `identity`, and gives what it returned; nothing when the
// child could not take the identity. A failure of the child shows in the text.
inline std::optional<std::string> run_as(const Identity& identity, const std::function<std::string()>& body) {
  const std::string id_map = identity.id_map();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (!identity.take(id_map)) ::_exit(identity_refused);
    const std::string text = body();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t written = ::write(ends[1], text.data() + at, text.size() - at);
      if (written <= 0) ::_exit(1);
      at += static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  if (child < 0) {
    ::close(ends[0]);
    return "cannot fork";
  }
  std::string text;
  char buffer[4096];
  ssize_t length = 0;
  while ((length = ::read(ends[0], buffer, sizeof buffer)) > 0 || (length < 0 && errno == EINTR))
    if (length > 0) text.append(buffer, static_cast<std::size_t>(length));
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == identity_refused) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: status " + std::to_string(status);
  return text;
}

struct ChildSetup {
  std::map<std::string, std::string> environment = {};  // exactly these variables, and PATH
  std::vector<int> closed = {};                         // descriptors closed before the program starts
  std::optional<rlim_t> file_size_limit = {};           // RLIMIT_FSIZE
  bool output_to_closed_pipe = false;                   // standard output a pipe that nobody reads
  std::optional<std::filesystem::path> input = {};      // standard input opened from this file
  bool input_from_pipe = false;                         // standard input a pipe with no writer
  std::map<int, std::filesystem::path> written = {};    // further descriptors, opened for writing
  std::map<int, std::filesystem::path> read = {};       // further descriptors, opened for reading (a FIFO
                                                        // without waiting for a writer)
  std::map<int, std::filesystem::path> read_written = {};  // further descriptors, opened for reading and
                                                          // writing
  std::optional<std::filesystem::path> program = {};    // instead of the built program
  Identity identity = {};                               // taken before anything else
};

class ProgramChild {
 public:
  ProgramChild(ChildSetup setup, const std::filesystem::path& scratch)
      : out_(scratch / "child.stdout"), err_(scratch / "child.stderr") {
    if (const char* path = std::getenv("PATH")) setup.environment.emplace("PATH", path);
    std::vector<std::string> entries;
    for (const auto& [name, value] : setup.environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = setup.program ? setup.program->string() : HESTREL_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    const std::string id_map = setup.identity.id_map();

    // Everything the child needs is ready before the fork: it only makes system calls.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Signals as a shell would give them: whoever runs the tests may have ignored or blocked some.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int signal : {SIGTERM, SIGINT, SIGPIPE, SIGXFSZ}) ::signal(signal, SIG_DFL);
      if (!setup.identity.take(id_map)) ::_exit(identity_refused);
      // Only the descriptors set up here reach the program, so that the ones it opens itself are the
      // lowest free.
      ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
      redirect(STDOUT_FILENO, out_.c_str());
      redirect(STDERR_FILENO, err_.c_str());
      if (setup.input) redirect(STDIN_FILENO, setup.input->c_str(), O_RDONLY);
      if (setup.input_from_pipe) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) ::_exit(126);
        ::dup2(ends[0], STDIN_FILENO);
      }
      for (const auto& [fd, path] : setup.written) redirect(fd, path.c_str(), O_WRONLY);
      for (const auto& [fd, path] : setup.read) redirect(fd, path.c_str(), O_RDONLY | O_NONBLOCK);
      for (const auto& [fd, path] : setup.read_written) redirect(fd, path.c_str(), O_RDWR);
      if (setup.output_to_closed_pipe) {
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(126);
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
      }
      for (const int fd : setup.closed) ::close(fd);
      if (setup.file_size_limit) {
        const rlimit limit{*setup.file_size_limit, *setup.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "cannot fork";
  }
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;
  ~ProgramChild() {
    if (!waited_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  pid_t pid() const { return pid_; }

  ProgramRun wait() {
    ProgramRun run;
    run.pid = pid_;
    while (::waitpid(pid_, &run.wait_status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    run.standard_output = read_text(out_);
    run.standard_error = read_text(err_);
    return run;
  }

 private:
  static void redirect(int fd, const char* path, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int opened = ::open(path, flags | O_CLOEXEC, 0600);
    if (opened < 0) ::_exit(126);
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// A small MLP (26 x 128, two layers) with the stand-in SDK, its work directory under `tmp`.
inline std::map<std::string, std::string> small_mlp(const std::filesystem::path& config,
                                                    const std::filesystem::path& tmp) {
  return {{"POPLAR_SDK_ENABLED", HESTREL_STANDIN_SDK_DIR},
          {"IPU_CONFIG", config.string()},
          {"TMPDIR", tmp.string()},
          {"NO_COLOR", "1"},
          {"IPU_MLP_BATCH", "26"},
          {"IPU_MLP_WIDTH", "128"},
          {"IPU_MLP_LAYERS", "2"}};
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the program to its end.
inline ProgramRun run_child(ChildSetup setup, const std::filesystem::path& scratch) {
  return ProgramChild(std::move(setup), scratch).wait();
}

}  // namespace ipu_runtime::testing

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

// What a child in a user namespace of its own sees at /proc: the host's, a /proc of a pid namespace of
// its own that shows only processes (`subset=pid`, as systemd's ProcSubset=pid gives: no /proc/sys),
// or nothing (a tmpfs over it).
enum class ProcView { Host, SubsetPid, Covered };

// Who a forked child becomes, in this order: files mounted over others in a mount namespace of its
// own (a user list of the test's, say); another user, with the group of the same number (or `group`)
// and no other group; a user namespace of its own. The namespace maps only that user and group, to
// root inside (`unshare -r`), where every other owner shows as the overflow uid; or it has the maps
// that the test, as root outside, writes for it once it is made (several lines: a wide map, as
// rootless containers have). There, as the namespace's root, it takes `proc` in a mount namespace of
// its own, and then becomes `inside` (the user and the group of that number; root inside when not
// given).
struct Identity {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> mounted = {};  // (file, over)
  std::optional<uid_t> user = {};
  std::optional<gid_t> group = {};
  bool own_user_namespace = false;
  std::string uid_map = {};  // written by the test for uids and gids alike; empty: the child maps only
                             // its user and group
  std::optional<uid_t> inside = {};
  ProcView proc = ProcView::Host;

  bool test_writes_maps() const { return own_user_namespace && !uid_map.empty(); }
};

// The exit status of a child that could not take its identity: the test skips.
inline constexpr int identity_refused = 77;

namespace detail {

inline bool write_text(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// Mounts what the child sees at /proc, in a mount namespace of its own that shares nothing with the
// test's. A /proc of its own shows a pid namespace of its own, in which only the child's children
// live: the child forks, and its parent waits for it and ends as it does.
inline bool view_proc(ProcView proc) {
  if (proc == ProcView::Host) return true;
  if (::unshare(CLONE_NEWNS | (proc == ProcView::SubsetPid ? CLONE_NEWPID : 0)) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  if (proc == ProcView::Covered) return ::mount("hestrel-no-proc", "/proc", "tmpfs", 0, "size=16k") == 0;
  const pid_t first = ::fork();
  if (first < 0) return false;
  if (first > 0) {
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::mount("proc", "/proc", "proc", 0, "subset=pid") == 0;
}

// Takes the identity in a forked child; false when the kernel refuses any step. Makes only system
// calls: everything it needs (the maps the child writes itself, and the pipes through which it waits
// for the test's) is made before the fork.
inline bool take(const Identity& identity, const std::string& uid_map, const std::string& gid_map, int ready,
                 int mapped) {
  if (!identity.mounted.empty()) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return false;
    for (const auto& [file, over] : identity.mounted)
      if (::mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  if (identity.user) {
    const gid_t group = identity.group.value_or(*identity.user);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(*identity.user, *identity.user, *identity.user) != 0)
      return false;
  }
  if (!identity.own_user_namespace) return true;
  // A change of user leaves the process undumpable, and its /proc files root's: its maps could not be
  // written.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0 || ::unshare(CLONE_NEWUSER) != 0) return false;
  if (!identity.test_writes_maps())
    return write_text("/proc/self/setgroups", "deny") && write_text("/proc/self/uid_map", uid_map) &&
           write_text("/proc/self/gid_map", gid_map);
  char answer = 0;
  if (::write(ready, &answer, 1) != 1 || ::read(mapped, &answer, 1) != 1 || answer != 1) return false;
  if (!view_proc(identity.proc)) return false;
  if (!identity.inside) return true;
  return ::setresgid(*identity.inside, *identity.inside, *identity.inside) == 0 &&
         ::setresuid(*identity.inside, *identity.inside, *identity.inside) == 0;
}

}  // namespace detail

// Forks a child that has taken `identity` by the time this returns: 0 in the child (which exits with
// `identity_refused` where the kernel refuses a step), the child's pid in the test, -1 when there is
// no child.
inline pid_t fork_as(const Identity& identity) {
  const uid_t user = identity.user.value_or(::geteuid());
  const gid_t group = identity.group ? *identity.group : identity.user ? *identity.user : ::getegid();
  const std::string uid_map = "0 " + std::to_string(user) + " 1";
  const std::string gid_map = "0 " + std::to_string(group) + " 1";
  int ready[2];
  int mapped[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  if (::pipe2(mapped, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (!detail::take(identity, uid_map, gid_map, ready[1], mapped[0])) ::_exit(identity_refused);
    for (const int fd : {ready[0], ready[1], mapped[0], mapped[1]}) ::close(fd);
    return 0;
  }
  ::close(ready[1]);
  ::close(mapped[0]);
  // The child waits in its new namespace until the test has written its maps, or says it could not.
  char answer = 0;
  if (child > 0 && identity.test_writes_maps() && ::read(ready[0], &answer, 1) == 1) {
    const std::string proc = "/proc/" + std::to_string(child);
    answer = detail::write_text((proc + "/uid_map").c_str(), identity.uid_map) &&
             detail::write_text((proc + "/gid_map").c_str(), identity.uid_map);
    (void)::write(mapped[1], &answer, 1);
  }
  ::close(ready[0]);
  ::close(mapped[1]);
  return child;
}

// Wide maps, as rootless containers have: subordinate uids and gids from 100001 are 1 to 65535 inside,
// so that the overflow uid is mapped too (to `subordinate_overflow`). Root inside is user 4242 outside,
// or root itself.
inline constexpr const char* wide_map_of_4242 = "0 4242 1\n1 100001 65535\n";
inline constexpr const char* wide_map_of_root = "0 0 1\n1 100001 65535\n";
inline constexpr uid_t subordinate_overflow = 100001 + 65534 - 1;

// User 4242 as root of a user namespace that maps only it (`unshare -r`), and of a wide one, which it
// also sees through a /proc that shows neither the overflow ids nor anything else of /proc/sys.
inline std::vector<Identity> namespaces_of_4242() {
  return {{.user = 4242, .own_user_namespace = true},
          {.user = 4242, .own_user_namespace = true, .uid_map = wide_map_of_4242},
          {.user = 4242, .own_user_namespace = true, .uid_map = wide_map_of_4242, .proc = ProcView::SubsetPid}};
}

// How a test's trace names an identity in a user namespace.
inline std::string namespace_trace(const Identity& identity) {
  static constexpr const char* views[] = {"host /proc", "/proc subset=pid", "no /proc"};
  return (identity.uid_map.empty() ? std::string("unshare -r") : identity.uid_map) + ", " +
         views[static_cast<int>(identity.proc)] +
         (identity.inside ? ", as " + std::to_string(*identity.inside) : std::string());
}

// Runs `body` in a forked child that has taken `identity`, and gives what it returned; nothing when the
// child could not take the identity. A failure of the child shows in the text.
inline std::optional<std::string> run_as(const Identity& identity, const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = fork_as(identity);
  if (child == 0) {
    ::close(ends[0]);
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

    // Everything the child needs is ready before the fork: it only makes system calls.
    pid_ = fork_as(setup.identity);
    if (pid_ == 0) {
      // Signals as a shell would give them: whoever runs the tests may have ignored or blocked some.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int signal : {SIGTERM, SIGINT, SIGPIPE, SIGXFSZ}) ::signal(signal, SIG_DFL);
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

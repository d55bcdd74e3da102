#include "ipu_elf/toolchain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/text.hpp"

extern char** environ;

namespace ipu_elf {
namespace {

using ipu_common::log::display_field;
using ipu_common::log::Level;

// Closes the descriptor when the owner goes away.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

ipu_common::Result<int, ElfError> create_output(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::from_errno("create " + path.string(), errno));
  return fd;
}

}  // namespace

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", signal);
    if (const char* abbrev = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", wait_status);
}

namespace {

// Makes `fd` the child's standard output, without the close-on-exec flag that our descriptors carry;
// -1 keeps the program's own.
bool redirect_output(int fd) {
  if (fd < 0) return true;
  if (fd == STDOUT_FILENO) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, STDOUT_FILENO) >= 0;
}

// The child's side of a start, between vfork and exec, where only system calls are safe. The child is
// ended with the program (SIGKILL when the thread that forked it, the program's only one, ends), so
// that a killed program leaves no compiler running; if the program ended before that was set, the
// child ends at once. The tool starts with the default action for SIGPIPE and SIGXFSZ even where the
// caller ignores them, since an ignored signal would pass through exec. A failed exec is reported to
// the parent as its error number.
[[noreturn]] void start_child(char* const argv[], int standard_output, pid_t parent, int report) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int signal : {SIGPIPE, SIGXFSZ}) ::sigaction(signal, &default_action, nullptr);
  if (redirect_output(standard_output)) ::execve(argv[0], argv, environ);
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// The error number that the child reported, or 0 once its exec succeeded (the report pipe closed).
int exec_error(int report) {
  int code = 0;
  ssize_t n = 0;
  while ((n = ::read(report, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}

ipu_common::Result<int, ElfError> wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno("wait for " + program, errno));
  }
  return status;
}

}  // namespace

ipu_common::Result<void, ElfError> run(const Command& command, std::string_view name) {
  std::vector<std::string> args;
  args.reserve(command.arguments.size() + 1);
  args.push_back(command.program.string());
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno("start " + args.front(), errno));
  const pid_t parent = ::getpid();
  // vfork: the child borrows our memory until it execs, so a program that holds a large plan neither
  // copies its page tables nor takes a copy-on-write fault on every page it writes afterwards.
  const pid_t pid = ::vfork();
  if (pid == 0) start_child(argv.data(), command.standard_output, parent, report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  const Descriptor report_end(report[0]);
  if (pid < 0) return std::unexpected(IoError::from_errno("start " + args.front(), fork_error));
  const int started = exec_error(report_end.get());
  const int status = IPU_TRY(wait_for(pid, args.front()));
  if (started != 0) return std::unexpected(IoError::from_errno("start " + args.front(), started));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, exit_status_text(status))));
}

Toolchain Toolchain::from_sdk(std::filesystem::path sdk) {
  const auto bin = std::move(sdk) / "bin";
  return Toolchain{bin / "popc", bin / "pop-objdump", "rer21"};
}

ipu_common::Result<KernelArtifact, ElfError> Toolchain::compile(std::filesystem::path source,
                                                           const std::filesystem::path& output_dir,
                                                           std::string_view name,
                                                           std::span<const std::string> flags) const {
  IPU_LOG(Level::Info, "ipu_elf", "compiling kernel", display_field("source", source.string()),
          display_field("name", std::string(name)), display_field("target", target));

  // The name becomes part of three file names; a separator or NUL in it would put them elsewhere.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::unexpected(
        IoError::from_errno("kernel name " + ipu_common::debug_string(name) + " is not a plain file name", EINVAL));

  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);
  if (ec) return std::unexpected(IoError::from_errno("create directory " + output_dir.string(), ec.value()));

  const std::string base(name);
  KernelArtifact artifact{output_dir / (base + ".gp"), output_dir / (base + ".o"), output_dir / (base + ".json")};

  Command compiler{popc, {"--target", target}, -1};
  const bool has_optimisation = std::any_of(flags.begin(), flags.end(), [](const std::string& f) { return f.starts_with("-O"); });
  if (!has_optimisation) compiler.arguments.emplace_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.push_back(source.string());
  compiler.arguments.emplace_back("-o");
  compiler.arguments.push_back(artifact.gp.string());
  IPU_TRY(run(compiler, "popc"));

  {
    const Descriptor out(IPU_TRY(create_output(artifact.object)));
    IPU_TRY(run(Command{pop_objdump, {"extract", target, artifact.gp.string()}, out.get()}, "pop-objdump extract"));
  }
  {
    const Descriptor out(IPU_TRY(create_output(artifact.metadata)));
    IPU_TRY(run(Command{pop_objdump, {"metadata", target, artifact.gp.string()}, out.get()}, "pop-objdump metadata"));
  }

  IPU_TRY(artifact.inspect());
  IPU_LOG(Level::Info, "ipu_elf", "kernel artifact created", display_field("object", artifact.object.string()),
          display_field("metadata", artifact.metadata.string()));
  return artifact;
}

ipu_common::Result<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  const int fd = ::open(object.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno("read " + object.string(), errno));
  const Descriptor file(fd);
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno("read " + object.string(), errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return inspect_object(bytes);
}

}  // namespace ipu_elf

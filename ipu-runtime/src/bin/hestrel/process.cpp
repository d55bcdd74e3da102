#include "hestrel/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "hestrel/program.hpp"
#include "ipu_common/text.hpp"

namespace ipu_runtime::hestrel {

bool open_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are open by now, so the lowest free one is this one. Not close-on-exec:
    // the compiler inherits these three as its own.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

void ignore_write_signals() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

int exit_status_of(const std::function<int()>& program) noexcept {
  try {
    return program();
  } catch (const std::bad_alloc&) {
    // Nothing that allocates: there may be no memory for it.
    std::fputs("Error: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", ipu_common::debug_string(e.what()).c_str());
  } catch (...) {
    std::fputs("Error: unknown exception\n", stderr);
  }
  return exit_failure;
}

}  // namespace ipu_runtime::hestrel

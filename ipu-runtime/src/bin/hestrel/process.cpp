#include "hestrel/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "hestrel/program.hpp"
#include "ipu_common/text.hpp"

namespace ipu_runtime::hestrel {

namespace {

// Memory kept for the way out of a run that has used up the rest: the std::bad_alloc that is thrown
// and the failure's line need a little. libstdc++ has an emergency buffer for exceptions, but it is
// allocated before main and simply missing when that failed; the first std::bad_alloc then has no
// memory to be thrown in, and the process ends in std::terminate.
constexpr std::size_t kept_bytes = 64 * 1024;
void* kept = nullptr;

// The new handler while the program runs: gives the kept memory back and throws at once. Operator
// new would otherwise retry, and a retry that succeeded would spend the kept memory on the run.
void give_back_kept_memory() {
  std::free(kept);
  kept = nullptr;
  throw std::bad_alloc();
}

void report_out_of_memory() {
  // Nothing that allocates: there may be no memory for it.
  std::fputs("Error: out of memory\n", stderr);
}

}  // namespace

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
  kept = std::malloc(kept_bytes);
  if (kept == nullptr) {
    report_out_of_memory();
    return exit_failure;
  }
  const std::new_handler caller_handler = std::set_new_handler(give_back_kept_memory);
  int status = exit_failure;
  try {
    status = program();
  } catch (const std::bad_alloc&) {
    report_out_of_memory();
  } catch (const std::exception& e) {
    // The line's text needs memory of its own.
    try {
      std::fprintf(stderr, "Error: %s\n", ipu_common::debug_string(e.what()).c_str());
    } catch (const std::bad_alloc&) {
      report_out_of_memory();
    }
  } catch (...) {
    std::fputs("Error: unknown exception\n", stderr);
  }
  std::set_new_handler(caller_handler);
  std::free(kept);
  kept = nullptr;
  return status;
}

}  // namespace ipu_runtime::hestrel

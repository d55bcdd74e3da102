#pragma once
// What the program does for itself as a process, around its run: it makes sure that the standard
// descriptors are open before it opens anything, and it ends every failure the same way, an
// allocation failure included: one line on standard error and status 101, never an abort.

#include <functional>

namespace ipu_runtime::hestrel {

// Opens "/dev/null" onto each of descriptors 0, 1 and 2 that is closed, so that no file of the program
// can take one of them (log lines would go into it). False when that is impossible.
bool open_standard_descriptors() noexcept;

// Sets SIGPIPE and SIGXFSZ to be ignored (a disposition, not a handler): a write to a closed pipe or
// beyond the file-size limit then fails with EPIPE or EFBIG and takes the path of every failure,
// instead of ending the process without a word.
void ignore_write_signals() noexcept;

// The exit status of `program`; an exception that escapes it (memory exhausted, above all) ends the
// run like any failure: "Error: " and what happened on one line, and 101. Memory is kept aside
// while it runs, and the first allocation that fails gives it back and throws std::bad_alloc, so
// that the way out has memory; when not even that memory can be had, the program does not start:
// "Error: out of memory" and 101.
int exit_status_of(const std::function<int()>& program) noexcept;

}  // namespace ipu_runtime::hestrel

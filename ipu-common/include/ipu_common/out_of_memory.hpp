#pragma once
// Memory that ran out in an allocator other than operator new (a C library's own, calloc): reported
// as std::bad_alloc, as a failed operator new is, so that it reaches the program as "out of memory"
// and is never taken for a fault of the input or a broken invariant.

namespace ipu_common {

// Ends as operator new ends when it finds no memory: the installed new handler runs first (the
// program frees the memory it kept for its way out there), then std::bad_alloc is thrown.
[[noreturn]] void out_of_memory();

}  // namespace ipu_common

// Force-included ahead of every source that reads Cap'n Proto when the compiler is clang. kj 0.9
// declares these comparisons only before C++20 and otherwise leaves "text" == string to a reversed
// member operator==; clang 16 does not reverse a member operator== whose class also declares
// operator!=, so capnp's own headers fail to compile in C++23 without them.
#pragma once

#include <kj/string.h>

namespace kj {

inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
inline bool operator==(const char* a, const String& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const String& b) { return !(b == StringPtr(a)); }

}  // namespace kj

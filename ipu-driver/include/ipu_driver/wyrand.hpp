#pragma once
// wyrand: a small seedable 64-bit pseudo-random generator (a Weyl sequence mixed by one 128-bit
// multiply). One seed fixes the whole sequence, which is what makes a jittered run repeatable.

#include <cstdint>

namespace ipu_driver {

class WyRand {
 public:
  explicit constexpr WyRand(uint64_t seed) : state_(seed) {}

  constexpr uint64_t next() {
    state_ += 0xa0761d6478bd642f;
    const u128 product = static_cast<u128>(state_) * (state_ ^ 0xe7037ed1a0b428db);
    return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
  }

  // Uniform over the closed range [0, max], without bias: the high half of next() x (max + 1),
  // drawing again while the low half falls in the short first interval (Lemire's method).
  constexpr uint64_t uniform_inclusive(uint64_t max) {
    if (max == UINT64_MAX) return next();
    const uint64_t range = max + 1;
    u128 product = static_cast<u128>(next()) * range;
    if (static_cast<uint64_t>(product) < range) {
      const uint64_t threshold = (0 - range) % range;
      while (static_cast<uint64_t>(product) < threshold) product = static_cast<u128>(next()) * range;
    }
    return static_cast<uint64_t>(product >> 64);
  }

 private:
  __extension__ typedef unsigned __int128 u128;

  uint64_t state_;
};

}  // namespace ipu_driver

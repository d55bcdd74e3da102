#include "ipu_driver/wyrand.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ipu_driver {
namespace {

// Expected values computed with Python's integers from the published definition: state += 0xa0761d6478bd642f;
// 128-bit product of state and state ^ 0xe7037ed1a0b428db; high half XOR low half.
TEST(WyRandTest, SequenceOfKnownSeeds) {
  struct Case {
    uint64_t seed;
    std::vector<uint64_t> values;
  };
  const Case cases[] = {
      {0, {0x111cb3a78f59a58e, 0xceabd938ff4e856d, 0x61fb51318f47d2a4}},
      {42, {0xae4a7cbfdda9b434, 0xe9cc09d33d38d9d2, 0xcb5756512b93433a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    WyRand rng(c.seed);
    std::vector<uint64_t> values;
    for (std::size_t i = 0; i < c.values.size(); ++i) values.push_back(rng.next());
    EXPECT_EQ(values, c.values);
  }
}

// The high half of next() x (max + 1), again computed with Python. With max 2^63 about half of the
// draws fall in the rejected interval (8 values take 19 draws); without the rejection the fourth
// value would be 0x7594d95099070d39.
TEST(WyRandTest, UniformDrawsOverTheClosedRange) {
  struct Case {
    uint64_t max;
    std::vector<uint64_t> values;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {1, 1, 1, 1, 0, 1, 0, 0}},
      {6, {4, 6, 5, 6, 2, 6, 1, 0}},
      {1000, {681, 914, 795, 919, 352, 923, 229, 86}},
      {uint64_t{1} << 63,
       {0x57253e5feed4da1a, 0x74e604e99e9c6ce9, 0x65abab2895c9a19d, 0x0b094ce0c45b42be, 0x3b42fc10ba56da35,
        0x4f5ba825cfe61810, 0x3f507064dd8746fa, 0x77eb8785f9364365}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    WyRand rng(42);
    std::vector<uint64_t> values;
    for (std::size_t i = 0; i < c.values.size(); ++i) values.push_back(rng.uniform_inclusive(c.max));
    EXPECT_EQ(values, c.values);
  }
}

TEST(WyRandTest, FullRangeIsTheRawSequence) {
  WyRand raw(42);
  WyRand uniform(42);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uniform.uniform_inclusive(UINT64_MAX), raw.next());
}

}  // namespace
}  // namespace ipu_driver

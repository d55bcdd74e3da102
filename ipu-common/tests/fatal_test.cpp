/*
 * Checks with a death test that fatal writes exactly one stderr line, where and then what, and
 * then aborts.
 */
#include "ipu_common/fatal.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Fatal, NamesWhereAndWhatThenAborts) {
  EXPECT_DEATH(ipu_common::fatal("remap_tensors", "tensor number overflows 64 bits"),
               "^internal error: remap_tensors: tensor number overflows 64 bits\n$");
}

}  // namespace

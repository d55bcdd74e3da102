// The stand-in device objects against what packaging needs of them: the runtime's routines, entry and
// patch sites, each name defined by one object only, and no section aligned beyond 16 bytes (a link at
// the provisional base 0x4C010 and one at a 16 KiB boundary must come out the same length).

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_elf/object.hpp"
#include "support/kernel_objects.hpp"

namespace ipu_runtime {
namespace {

using ipu_runtime::testing::device_kernel_objects;

// Global names each object defines.
std::set<std::string> defined_globals(const ipu_elf::ObjectFile& object) {
  std::set<std::string> names;
  for (const ipu_elf::Symbol& symbol : object.symbols())
    if (symbol.definition && symbol.global() && symbol.name) names.insert(*symbol.name);
  return names;
}

TEST(DeviceObjects, DefineTheRuntimeContractOnceWithSmallAlignment) {
  const auto& objects = device_kernel_objects();
  ASSERT_EQ(objects.size(), 3u);
  std::vector<std::set<std::string>> defined;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    SCOPED_TRACE(k);
    const auto object = ipu_elf::ObjectFile::parse(objects[k]);
    ASSERT_TRUE(object.has_value());
    for (const ipu_elf::Section& section : object->sections())
      EXPECT_LE(section.alignment, 16u) << section.name.value_or("?");
    defined.push_back(defined_globals(*object));
  }
  for (std::size_t a = 0; a < defined.size(); ++a)
    for (std::size_t b = a + 1; b < defined.size(); ++b)
      for (const std::string& name : defined[a]) EXPECT_FALSE(defined[b].contains(name)) << name;

  for (const char* name :
       {"tolvane_static_start", "tolvane_static_worker_barrier", "tolvane_static_complete", "tolvane_static_host_run",
        "tolvane_static_repeat_call", "tolvane_static_exchange_compute_run", "tolvane_static_sample_cycle",
        "tolvane_static_sample_cycle_next", "tolvane_static_program_address", "tolvane_static_worker_sync_context_base",
        "tolvane_static_worker_base", "tolvane_static_prng_seed_base", "tolvane_static_sample_worker_base",
        "tolvane_static_sample_next_worker_base", "tolvane_static_completion_address", "tolvane_copy_u64"})
    EXPECT_TRUE(defined[0].contains(name)) << name;
  for (const char* name : {"tolvane_gemm_f32_init_small_rows", "tolvane_gemm_f32_init_large_rows",
                           "tolvane_gemm_f32_accumulate_small_rows", "tolvane_gemm_f32_accumulate_large_rows"})
    EXPECT_TRUE(defined[1].contains(name)) << name;
  EXPECT_TRUE(defined[2].contains("tolvane_gelu_c16_to_a8"));
}

}  // namespace
}  // namespace ipu_runtime

/*
 * Compiles the device kernels from the source tree, derives the GEMM kernel's preprocessor
 * definitions from the plan's output blocks, and reads the compiled objects for packaging. The
 * link_order table fixes the objects' order, and name_refused_object reads a linker-reported
 * object index against that same table, so the two must keep in step.
 */
#include "hestrel/kernels.hpp"

#include <algorithm>

#include "hestrel/settings.hpp"

namespace ipu_runtime::hestrel {

std::filesystem::path kernel_source_path(std::string_view file) {
  // The path is built from a compile-time directory and is not checked for existence here; a
  // missing file surfaces as a compile failure.
  return std::filesystem::path(HESTREL_RUNTIME_SOURCE_DIR) / "../../device" / file;
}

std::string compiling(const KernelSource& kernel) { return "compiling kernel " + std::string(kernel.name); }

StepResult<ipu_elf::KernelArtifact> compile_kernel(const ipu_elf::Toolchain& toolchain, const KernelSource& kernel,
                                                   const std::filesystem::path& directory,
                                                   std::span<const std::string> definitions) {
  return step(compiling(kernel), [&] {
    return toolchain.compile(kernel_source_path(kernel.file), directory, kernel.name, definitions);
  });
}

Result<std::vector<std::string>> gemm_definitions(std::span<const ipu_compiler::BlockPlacement> output) {
  // Checked first because minmax_element on an empty range would return end iterators that the
  // lines below dereference.
  if (output.empty()) return fail("MLP plan has no output blocks");
  // Compares by rows only; for blocks with rows 64, 32 and 64, smallest is 32 and largest is 64.
  const auto [smallest, largest] = std::ranges::minmax_element(
      output, {}, [](const ipu_compiler::BlockPlacement& placement) { return placement.rows; });
  return std::vector<std::string>{
      "-DGEMM_INNER_BLOCK_DIMENSION=" + std::to_string(inner_block_dimension),
      "-DGEMM_SMALL_ROWS=" + std::to_string(smallest->rows),
      "-DGEMM_LARGE_ROWS=" + std::to_string(largest->rows),
  };
}

namespace {

// The order in which packaging is given the objects, and links them: each kernel with its artifact.
struct Linked {
  const KernelSource* kernel;
  // A pointer to member, so one table entry picks which KernelArtifacts field holds that kernel's
  // object.
  ipu_elf::KernelArtifact KernelArtifacts::*artifact;
};
constexpr Linked link_order[] = {{&runtime_kernel, &KernelArtifacts::runtime},
                                 {&gemm_kernel, &KernelArtifacts::gemm},
                                 {&gelu_kernel, &KernelArtifacts::gelu}};

}  // namespace

StepResult<std::vector<std::vector<uint8_t>>> read_kernel_objects(const KernelArtifacts& artifacts) {
  std::vector<std::vector<uint8_t>> objects;
  objects.reserve(std::size(link_order));
  for (const Linked& linked : link_order) {
    const std::filesystem::path& object = (artifacts.*linked.artifact).object;
    // IPU_TRY returns at the first unreadable object, naming its path.
    objects.push_back(IPU_TRY(step("reading kernel object " + quote_path(object), [&] { return read_file(object); })));
  }
  return objects;
}

Failure name_refused_object(Failure failure) {
  const ipu_elf::ElfError* elf = failure.elf_error();
  const ipu_elf::ObjectError* refusal = elf != nullptr ? elf->object_cause() : nullptr;
  // An absent index, or one past the three linked objects, leaves the failure unchanged.
  if (refusal == nullptr || !refusal->object || *refusal->object >= std::size(link_order)) return failure;
  return Failure("linking kernel " + std::string(link_order[*refusal->object].kernel->name), std::move(failure));
}

}  // namespace ipu_runtime::hestrel

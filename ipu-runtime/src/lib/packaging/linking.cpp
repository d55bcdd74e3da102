/*
 * Decides which symbols each tile image keeps and links the kernel objects for each tile, making
 * each distinct link once. `distinct_lists` groups tiles whose symbol lists have equal contents.
 * `link_preliminary` links each group at the provisional base so that image lengths can be
 * measured. `link_final` links again for each pair of placed base and list, and rejects any image
 * whose length differs from the preliminary one. Symbol lists must be set on the tiles before
 * either pass runs.
 */
#include "lib/packaging/linking.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"
#include "static_codegen/tile_code.hpp"

namespace ipu_runtime {

namespace {

// Distinct lists by content, in order of first use, and each tile's list among them.
struct DistinctLists {
  // Points into the tiles' own `retained_symbols`, so the tiles must outlive this result.
  std::vector<const std::vector<std::string>*> lists;
  // For tile i, the index of its list in `lists`.
  std::vector<std::size_t> tile_list;
};

// Compares the lists the pointers refer to, so the map below keys by contents, not by address.
struct ListLess {
  bool operator()(const std::vector<std::string>* left, const std::vector<std::string>* right) const {
    return *left < *right;
  }
};

DistinctLists distinct_lists(std::span<const TilePlan> tiles) {
  DistinctLists distinct;
  std::map<const std::vector<std::string>*, std::size_t, ListLess> index;
  distinct.tile_list.reserve(tiles.size());
  for (const TilePlan& tile : tiles) {
    const std::vector<std::string>& list = tile.retained_symbols;
    // For an equal list already present, nothing is inserted and `it` gives that list's index. For
    // example, tiles with lists A, B, A give lists {A, B} and tile_list {0, 1, 0}.
    const auto [it, inserted] = index.emplace(&list, distinct.lists.size());
    if (inserted) distinct.lists.push_back(&list);
    distinct.tile_list.push_back(it->second);
  }
  return distinct;
}

Result<ipu_elf::LinkedImage> link_at(std::span<const std::vector<uint8_t>> objects,
                                     const std::vector<std::string>& symbols, uint32_t image_base) {
  ipu_elf::LinkOptions options;
  options.image_base = image_base;
  options.entry_symbol = std::string(image_entry_symbol);
  options.retained_symbols = symbols;
  return IPU_TRY(ipu_elf::link(objects, options));
}

}  // namespace

std::vector<std::string> retained_symbols(const ipu_compiler::LoweredTileProgram& program,
                                          std::span<const ExchangeComputeRun> runs, bool profiling) {
  // A tile calls few distinct kernels many times: gather the operations first, build names once. Each
  // command is read from the schedule, so a run's commands, which share their kernel, are read once.
  std::vector<std::string_view> operations;
  const auto& steps = program.steps;
  auto run = runs.begin();
  for (std::size_t s = 0; s < steps.size();) {
    std::size_t read = s;
    std::size_t next = s + 1;
    // Runs are consumed in order, so `runs` must ascend by start step. A run starting at step 4
    // with 3 iterations reads only step 5 and continues at step 10.
    if (run != runs.end() && run->start_step == s) {
      read = s + 1;  // the run's first compute step stands for all of them
      next = s + 2 * run->iterations;
      ++run;
    }
    // If a run starts at the last step, `read` is past the end and nothing is read.
    const auto* compute = read < steps.size() ? steps[read].as_compute() : nullptr;
    if (compute != nullptr) {
      const std::string_view operation = compute->command->specialization().operation;
      // This drops only adjacent repeats; the sort and unique below remove the rest.
      if (operations.empty() || operations.back() != operation) operations.push_back(operation);
    }
    s = next;
  }
  std::ranges::sort(operations);
  operations.erase(std::ranges::unique(operations).begin(), operations.end());

  std::vector<std::string> symbols(std::begin(runtime_symbols), std::end(runtime_symbols));
  if (profiling)
    symbols.insert(symbols.end(), std::begin(profiled_runtime_symbols), std::end(profiled_runtime_symbols));
  if (!runs.empty()) symbols.emplace_back(exchange_compute_run_symbol);
  for (const std::string_view operation : operations) {
    std::string name(kernel_symbol_prefix);
    name += operation;
    symbols.push_back(std::move(name));
  }
  // Sorting by bytes and removing repeats also removes a kernel name that equals a runtime name.
  std::ranges::sort(symbols);
  const auto repeats = std::ranges::unique(symbols);
  symbols.erase(repeats.begin(), repeats.end());
  return symbols;
}

Result<TileLinks> link_preliminary(std::span<const std::vector<uint8_t>> objects, std::span<const TilePlan> tiles) {
  DistinctLists distinct = distinct_lists(tiles);
  TileLinks links;
  links.images.reserve(distinct.lists.size());
  for (const auto* list : distinct.lists)
    links.images.push_back(IPU_TRY(link_at(objects, *list, provisional_image_base)));
  links.tile_image = std::move(distinct.tile_list);
  return links;
}

Result<TileLinks> link_final(std::span<const std::vector<uint8_t>> objects, std::span<const TilePlan> tiles,
                             const TileLinks& preliminary) {
  const DistinctLists distinct = distinct_lists(tiles);
  TileLinks links;
  links.tile_image.reserve(tiles.size());
  // Key (image base, distinct list index). Tiles with an equal list but different bases get
  // separate links.
  std::map<std::pair<uint32_t, std::size_t>, std::size_t> linked;
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    const uint32_t image_base = tiles[tile].bases.image_base;
    const std::pair<uint32_t, std::size_t> key{image_base, distinct.tile_list[tile]};
    auto it = linked.find(key);
    if (it == linked.end()) {
      ipu_elf::LinkedImage image = IPU_TRY(link_at(objects, tiles[tile].retained_symbols, image_base));
      // Placement used the preliminary length, so a changed length would put the image over memory
      // reserved for other things.
      if (image.bytes.size() != preliminary.of(tile).bytes.size())
        return fail("linked image size changed after executable placement");
      it = linked.emplace(key, links.images.size()).first;
      links.images.push_back(std::move(image));
    }
    links.tile_image.push_back(it->second);
  }
  return links;
}

Result<uint32_t> symbol_offset(const ipu_elf::LinkedImage& image, std::string_view name) {
  const auto it = image.symbols.find(std::string(name));
  if (it == image.symbols.end()) return fail(fmt::format("static runtime has no {} symbol", name));
  // Rejecting addresses below the base keeps the subtraction from wrapping.
  if (it->second < image.base) return fail(fmt::format("{} precedes the linked image", name));
  return it->second - image.base;
}

}  // namespace ipu_runtime

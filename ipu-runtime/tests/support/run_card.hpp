#pragma once
// A simulated card ready for a whole device run of one package: the tiles' debug blocks, the
// autoloader and bootloader stand-in, the tile side of the host session, and the end of the tile
// program: once the final acknowledgement after the call's last phase is taken, the completion tile
// stores its completion word and every tile of the package stops its supervisor in state 3.
//
//   RunCard rig(app);
//   rig.session.respond_with(...);
//   auto output = run_host_with_options(rig.card, app, rig.bootloader_elf(), rig.configuration(), "/dev/ipu0",
//                                       input, {});

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ipu_driver_testing/card_loader.hpp"
#include "ipu_driver_testing/configuration_image.hpp"
#include "ipu_driver_testing/card_session.hpp"
#include "ipu_driver_testing/card_tiles.hpp"
#include "ipu_driver_testing/simulated_card.hpp"
#include "ipu_elf_testing/elf_builder.hpp"
#include "ipu_package/application.hpp"

namespace ipu_runtime::testing {

// A bootloader file: one load segment of `size` bytes at 0x4C000.
inline std::vector<uint8_t> bootloader_elf(std::size_t size = 1024) {
  ipu_elf_testing::ElfBuilder builder;
  builder.file_type(ipu_elf::elf::ET_EXEC).entry(0x4C000);
  builder.add_segment(ipu_elf_testing::SegmentDesc{.address = 0x4C000, .contents = std::vector<uint8_t>(size, 0x5A)});
  return builder.build();
}

using ipu_driver_testing::configuration_image;

class RunCard {
 public:
  // What the tile program does at its end.
  struct Ending {
    bool complete = true;            // false: it never reaches the completion trap
    uint32_t completion_word = 1;    // stored before the trap
  };

  explicit RunCard(const ipu_package::Application& app)
      : session(card, app.host_exchange), ending_(std::make_shared<Ending>()) {
    card.set_cell(0x2000, 0x40F);  // an operational CCSR for the loader to save and restore
    std::optional<ipu_package::RegionSlice> completion;
    for (const ipu_package::Binding& binding : app.outputs)
      if (binding.name == "runtime-completion" && !binding.slices.empty()) {
        completion = binding.slices.front();
        break;
      }
    std::vector<uint16_t> package_tiles;
    for (const ipu_package::TileImage& tile : app.tiles) package_tiles.push_back(static_cast<uint16_t>(tile.physical_tile));

    auto previous = card.register_handler(0x3030);
    card.on_registers(0x3030, 0x3030,
                      {previous->read, [previous, view = session, tiles = tiles, ending = ending_, completion,
                                        package_tiles](ipu_driver_testing::SimulatedCard& c, uint32_t at,
                                                       uint32_t value) mutable {
                         const bool after_call = view.stage() == ipu_driver_testing::CardSession::Stage::Finished;
                         previous->write(c, at, value);
                         if (!after_call || value == 0 || !ending->complete) return;
                         if (completion) tiles.set_word(static_cast<uint16_t>(completion->tile), completion->tile_address,
                                                        ending->completion_word);
                         for (uint16_t tile : package_tiles) tiles.set_context_state(tile, 0, 3);
                       }});
  }

  RunCard(const RunCard&) = delete;
  RunCard& operator=(const RunCard&) = delete;

  Ending& ending() { return *ending_; }

  ipu_driver_testing::SimulatedCard card;
  ipu_driver_testing::SimulatedTiles tiles{card};
  ipu_driver_testing::SimulatedBootloader boot{card};
  ipu_driver_testing::CardSession session;

 private:
  std::shared_ptr<Ending> ending_;
};

}  // namespace ipu_runtime::testing

/*
 * Encodes a ProfileReport as one message. The root holds the schema version, the clock rate and a
 * list of tiles. Each tile holds its cycle samples, and each sample holds a nested step carrying
 * its texts, kind and metadata name/value pairs. Every list is sized from its vector before being
 * filled by index, and the finished message goes to write_message.
 */
#include "ipu_package/profile.hpp"

#include "schema_layout.hpp"
#include "write_message.hpp"

namespace ipu_package {

namespace L = layout;

ipu_common::Result<void, PackageError> ProfileReport::write(OutputStream output) const {
  wire::MessageBuilder message;
  wire::StructBuilder root = message.init_root(L::profile::size);
  root.set_u32(L::profile::schema_version, profile_schema_version);
  root.set_u64(L::profile::clock_hz, clock_hz);

  wire::StructListBuilder tile_list = root.init_struct_list(L::profile::tiles, tiles.size(), L::tile_profile::size);
  for (size_t t = 0; t < tiles.size(); ++t) {
    const TileProfile& tile = tiles[t];
    wire::StructBuilder tile_builder = tile_list[t];
    tile_builder.set_u32(L::tile_profile::physical_tile, tile.physical_tile);
    wire::StructListBuilder samples =
        tile_builder.init_struct_list(L::tile_profile::samples, tile.samples.size(), L::cycle_sample::size);
    for (size_t s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      wire::StructBuilder sample_builder = samples[s];
      sample_builder.set_u32(L::cycle_sample::start_cycle, sample.start_cycle);
      sample_builder.set_u32(L::cycle_sample::end_cycle, sample.end_cycle);
      const ProfileStep& step = sample.step;
      // The step is a struct nested in the sample, allocated in place with profile_step's size.
      wire::StructBuilder step_builder = sample_builder.init_struct(L::cycle_sample::step, L::profile_step::size);
      step_builder.set_u32(L::profile_step::local_index, step.local_index);
      step_builder.set_u32(L::profile_step::phase, step.phase);
      step_builder.set_u32(L::profile_step::epoch, step.epoch);
      step_builder.set_text(L::profile_step::operation, step.operation);
      // kind is stored as a 16-bit value at byte 12 of the step's data.
      step_builder.set_u16(L::profile_step::kind, static_cast<uint16_t>(step.kind));
      step_builder.set_text(L::profile_step::kernel, step.kernel);
      wire::StructListBuilder metadata =
          step_builder.init_struct_list(L::profile_step::metadata, step.metadata.size(), L::metadata_entry::size);
      for (size_t m = 0; m < step.metadata.size(); ++m) {
        // Metadata entries keep their vector order, and repeated names are all kept.
        metadata[m].set_text(L::metadata_entry::name, step.metadata[m].name);
        metadata[m].set_text(L::metadata_entry::value, step.metadata[m].value);
      }
    }
  }
  return detail::write_message(message, std::move(output));
}

}  // namespace ipu_package

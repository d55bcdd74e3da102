/*
 * Turns an Application into a package message and writes it. Application::write validates first,
 * then fills the root: format constants, blobs (each stored zstd-compressed only when that shrinks
 * it), tiles with their segments, and the three binding lists. The host exchange, entry points and
 * device config writes follow, and the build digest comes last. Each write_* helper fills a list
 * its caller has already sized from the source, element i from source i. One Compressor serves the
 * whole write and keeps its zstd context between blobs.
 */
#include "ipu_package/package_file.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/out_of_memory.hpp"
#include "ipu_common/tile_memory.hpp"
#include "schema_layout.hpp"
#include "write_message.hpp"

namespace ipu_package {

namespace {

using namespace ipu_common::log;
namespace L = layout;

struct FreeCCtx {
  // Lets unique_ptr release the zstd context with zstd's own free function.
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

class Compressor {
 public:
  ipu_common::Result<Bytes, PackageError> compress(std::span<const uint8_t> raw) {
    if (!context_) {
      // The context is created and configured for the first blob only, then reused for every later
      // blob of the same write.
      context_.reset(ZSTD_createCCtx());
      // Nothing but memory can be missing for a context.
      if (!context_) ipu_common::out_of_memory();
      IPU_TRY(check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, 3)));
      // A null dictionary of size 0 leaves the context without one, so frames need no dictionary
      // to decode.
      IPU_TRY(check(ZSTD_CCtx_loadDictionary(context_.get(), nullptr, 0)));
    }
    // compressBound is the largest frame zstd can produce for this input, so compress2 never runs
    // out of room; the frame is then cut to the length it used.
    Bytes frame(ZSTD_compressBound(raw.size()));
    size_t length = IPU_TRY(check(ZSTD_compress2(context_.get(), frame.data(), frame.size(), raw.data(), raw.size())));
    frame.resize(length);
    return frame;
  }

 private:
  static ipu_common::Result<size_t, PackageError> check(size_t code) {
    // zstd returns a length and an error code in the same size_t, and ZSTD_isError tells them
    // apart. Errors other than allocation failure become an IoError named by zstd.
    if (!ZSTD_isError(code)) return code;
    // Memory running out inside zstd is reported as any other allocation failure is.
    if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) ipu_common::out_of_memory();
    return std::unexpected(IoError(ZSTD_getErrorName(code)));
  }
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context_;
};

void write_segments(wire::StructListBuilder output, std::span<const Segment> segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    // output must already hold segments.size() elements.
    wire::StructBuilder s = output[i];
    s.set_u32(L::segment::address, segment.address);
    s.set_u32(L::segment::memory_size, segment.memory_size);
    s.set_u32(L::segment::blob_index, static_cast<uint32_t>(segment.blob));  // a list index is below 2^29
    s.set_u64(L::segment::blob_offset, segment.blob_offset);
    s.set_u32(L::segment::file_size, segment.file_size);
    s.set_u32(L::segment::flags, segment.flags);
  }
}

}  // namespace

void write_tiles(wire::StructListBuilder output, std::span<const TileImage> tiles) {
  for (size_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    wire::StructBuilder t = output[i];
    t.set_u32(L::tile_image::physical_tile, tile.physical_tile);
    t.set_u32(L::tile_image::entry_point, tile.entry_point);
    t.set_u32(L::tile_image::command_address, tile.command_address);
    t.set_u32(L::tile_image::diagnostic_address, tile.diagnostic_address);
    // Each tile's segment list is sized to its own segment count before it is filled.
    write_segments(t.init_struct_list(L::tile_image::segments, tile.segments.size(), L::segment::size), tile.segments);
  }
}

void write_bindings(wire::StructListBuilder output, std::span<const Binding> bindings) {
  for (size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    wire::StructBuilder b = output[i];
    b.set_text(L::binding::name, binding.name);
    b.set_text(L::binding::dtype, binding.dtype);
    wire::U32ListBuilder shape = b.init_u32_list(L::binding::shape, binding.shape.size());
    for (size_t j = 0; j < binding.shape.size(); ++j) shape.set(j, binding.shape[j]);
    wire::StructListBuilder slices = b.init_struct_list(L::binding::slices, binding.slices.size(), L::region_slice::size);
    for (size_t j = 0; j < binding.slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      wire::StructBuilder s = slices[j];
      s.set_u32(L::region_slice::tile, slice.tile);
      s.set_u32(L::region_slice::tile_address, slice.tile_address);
      s.set_u64(L::region_slice::file_offset, slice.file_offset);
      s.set_u64(L::region_slice::size_bytes, slice.size);
    }
  }
}

void write_host_slices(wire::StructListBuilder output, std::span<const HostSlice> slices) {
  for (size_t i = 0; i < slices.size(); ++i) {
    const HostSlice& slice = slices[i];
    wire::StructBuilder s = output[i];
    s.set_u32(L::host_slice::page, slice.page);
    s.set_u64(L::host_slice::page_offset, slice.page_offset);
    s.set_u64(L::host_slice::file_offset, slice.file_offset);
    s.set_u64(L::host_slice::size_bytes, slice.size);
  }
}

void write_host_exchange(wire::StructBuilder output, const HostExchange& host) {
  // These fields follow the order in which the build digest stream reads them.
  output.set_u32(L::host_exchange::startup_mark, host.startup_mark);
  output.set_u32(L::host_exchange::command_page, host.command_page);
  output.set_u64(L::host_exchange::command_offset, host.command_offset);
  wire::StructListBuilder pages = output.init_struct_list(L::host_exchange::pages, host.pages.size(), L::host_page::size);
  for (size_t i = 0; i < host.pages.size(); ++i) {
    pages[i].set_u32(L::host_page::index, host.pages[i].index);
    pages[i].set_u64(L::host_page::size_bytes, host.pages[i].size);
  }
  // attach_order is copied index by index, keeping its order.
  wire::U32ListBuilder attach = output.init_u32_list(L::host_exchange::attach_order, host.attach_order.size());
  for (size_t i = 0; i < host.attach_order.size(); ++i) attach.set(i, host.attach_order[i]);
  wire::StructListBuilder calls = output.init_struct_list(L::host_exchange::calls, host.calls.size(), L::host_call::size);
  for (size_t i = 0; i < host.calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    wire::StructBuilder c = calls[i];
    c.set_text(L::host_call::name, call.name);
    c.set_u32(L::host_call::command, call.command);
    c.set_u32(L::host_call::phases, call.phases);
    write_host_slices(c.init_struct_list(L::host_call::inputs, call.inputs.size(), L::host_slice::size), call.inputs);
    write_host_slices(c.init_struct_list(L::host_call::outputs, call.outputs.size(), L::host_slice::size), call.outputs);
  }
}

ipu_common::Result<void, PackageError> Application::write(OutputStream output) const {
  // Validation comes first, so nothing is built, compressed or written for an application that
  // fails it.
  IPU_TRY(validate());
  IPU_LOG(Level::Info, "ipu_package", "writing application package", field("tiles", tiles.size()),
          field("blobs", blobs_.size()));

  wire::MessageBuilder message;
  wire::StructBuilder root = message.init_root(L::application::size);
  root.set_u32(L::application::schema_version, package_schema_version);
  root.set_text(L::application::compiler_version, compiler_version);
  root.set_text(L::application::target, package_target);
  root.set_u32(L::application::tile_memory_base, ipu_common::tile_memory::base);
  root.set_u32(L::application::tile_memory_size, ipu_common::tile_memory::size);

  // One compressor serves all blobs, so its zstd context is made at most once per write.
  Compressor compressor;
  wire::StructListBuilder blob_list = root.init_struct_list(L::application::blobs, blobs_.size(), L::blob::size);
  for (size_t i = 0; i < blobs_.size(); ++i) {
    const Blob& blob = blobs_[i];
    wire::StructBuilder b = blob_list[i];
    // The digest and uncompressed size describe the raw bytes, whichever codec is chosen.
    b.set_data(L::blob::sha256, blob.digest);
    b.set_u64(L::blob::uncompressed_size, blob.bytes.size());
    // A compression failure ends the write here, before any byte reaches the output.
    Bytes frame = IPU_TRY(compressor.compress(blob.bytes));
    IPU_LOG(Level::Debug, "ipu_package", "encoded package blob", field("blob", i), field("raw_bytes", blob.bytes.size()),
            field("compressed_bytes", frame.size()));
    // Only a strictly smaller frame is kept. A 100-byte blob that compresses to 113 bytes, or to
    // exactly 100, is stored raw with codec_raw.
    bool compressed = frame.size() < blob.bytes.size();
    b.set_u16(L::blob::codec, compressed ? L::blob::codec_zstd : L::blob::codec_raw);
    b.set_data(L::blob::data, compressed ? std::span<const uint8_t>(frame) : std::span<const uint8_t>(blob.bytes));
  }

  write_tiles(root.init_struct_list(L::application::tiles, tiles.size(), L::tile_image::size), tiles);
  write_bindings(root.init_struct_list(L::application::inputs, inputs.size(), L::binding::size), inputs);
  write_bindings(root.init_struct_list(L::application::outputs, outputs.size(), L::binding::size), outputs);
  write_bindings(root.init_struct_list(L::application::weights, weights.size(), L::binding::size), weights);
  write_host_exchange(root.init_struct(L::application::host_exchange, L::host_exchange::size), host_exchange);

  wire::StructListBuilder entries =
      root.init_struct_list(L::application::entry_points, entry_points.size(), L::entry_point::size);
  for (size_t i = 0; i < entry_points.size(); ++i) {
    entries[i].set_text(L::entry_point::name, entry_points[i].name);
    entries[i].set_u32(L::entry_point::command, entry_points[i].command);
    // external_syncs is written even when it is 0, though the digest stream includes it only when
    // it is non-zero.
    entries[i].set_u32(L::entry_point::external_syncs, entry_points[i].external_syncs);
  }

  wire::StructListBuilder writes = root.init_struct_list(L::application::device_config_writes,
                                                          device_config_writes.size(), L::device_config_write::size);
  for (size_t i = 0; i < device_config_writes.size(); ++i) {
    writes[i].set_u32(L::device_config_write::offset, device_config_writes[i].offset);
    writes[i].set_u32(L::device_config_write::value, device_config_writes[i].value);
  }

  // The digest comes from build_digest(), not from the bytes of this message, so it can sit inside
  // the message it describes.
  Digest digest = build_digest();
  root.set_data(L::application::build_digest, digest);

  // The stream is moved into write_message, so this Application keeps no handle to it afterwards.
  IPU_TRY(detail::write_message(message, std::move(output)));
  // The success line is logged only after the whole message has been written.
  IPU_LOG(Level::Info, "ipu_package", "application package written", display_field("digest", hex_digest(digest)));
  return {};
}

}  // namespace ipu_package

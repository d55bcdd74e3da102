#pragma once
// The in-memory application package: what the loader needs to put a packaged graph on the device and
// drive it from the host. Records refer to one another by index or id, never by reference.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_package/error.hpp"
#include "ipu_package/output_stream.hpp"

namespace ipu_package {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

// What the package file carries as its header constants (and the digest hashes first).
inline constexpr uint32_t package_schema_version = 2;
inline constexpr const char* package_target = "rer21";

struct Blob {
  Digest digest{};  // SHA-256 of bytes
  Bytes bytes;
};

struct Segment {
  uint32_t address = 0;
  uint32_t memory_size = 0;
  size_t blob = 0;  // index into Application::blobs()
  uint64_t blob_offset = 0;
  uint32_t file_size = 0;  // bytes from file_size up to memory_size are zero
  uint32_t flags = 0;      // carried, not interpreted
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  uint32_t physical_tile = 0;
  uint32_t entry_point = 0;
  uint32_t command_address = 0;
  uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
  friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct RegionSlice {
  uint32_t tile = 0;  // physical tile id
  uint32_t tile_address = 0;
  uint64_t file_offset = 0;
  uint64_t size = 0;
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<uint32_t> shape;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  uint32_t index = 0;
  uint64_t size = 0;
  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  uint32_t page = 0;
  uint64_t page_offset = 0;
  uint64_t file_offset = 0;
  uint64_t size = 0;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  uint32_t command = 0;
  uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// The default value (zero numbers, empty lists) is the default host exchange.
struct HostExchange {
  uint32_t startup_mark = 0;
  uint32_t command_page = 0;
  uint64_t command_offset = 0;  // of the 4-byte host command word in command_page
  std::vector<HostPage> pages;
  std::vector<uint32_t> attach_order;
  std::vector<HostCall> calls;
  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  uint32_t command = 0;
  uint32_t external_syncs = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  uint32_t offset = 0;
  uint32_t value = 0;
  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

// A default-constructed application is the empty package: version "0.1.0", every list empty.
class Application {
 public:
  std::string compiler_version = "0.1.0";

  // Blobs are reachable only read-only: their digests are taken when they are added and go into the
  // file and the build digest, so changing the bytes afterwards would make both lie.
  const std::vector<Blob>& blobs() const { return blobs_; }

  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  // Stores the content once and returns its blob index: an existing index for content already held,
  // else the next index. Two different contents with one digest abort the process.
  size_t add_blob(Bytes bytes);

  // Nothing, or PackageError::Invalid with the first failed check's message.
  ipu_common::Result<void, PackageError> validate() const;

  // SHA-256 of the canonical byte stream of every field; blobs enter through their digests.
  Digest build_digest() const;

  // The memory image of one tile, from its lowest segment address to the furthest segment end.
  ipu_common::Result<Bytes, PackageError> tile_image(uint32_t physical_tile) const;

  // Validates, then writes the package message into `output`, which is closed on every path.
  ipu_common::Result<void, PackageError> write(OutputStream output) const;

 private:
  struct DigestHash {
    size_t operator()(const Digest& digest) const noexcept;
  };

  std::vector<Blob> blobs_;
  std::unordered_map<Digest, size_t, DigestHash> blob_indices_;
};

// 64 lower-case hexadecimal digits, two per byte, high nibble first.
std::string hex_digest(const Digest& digest);

}  // namespace ipu_package

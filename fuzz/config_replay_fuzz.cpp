// Configuration replay of fuzzed images on a fresh simulated card. The image rules are the oracle:
// a refused image writes nothing; an accepted one writes every entry but those for GS1 and GS2, in
// file order, then clears GS1 and GS2.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "check.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver_testing/simulated_card.hpp"

namespace {

using hestrel_fuzz::require;
using Write = std::pair<uint32_t, uint32_t>;

constexpr uint32_t kGs1 = 0x302C;
constexpr uint32_t kGs2 = 0x3030;

uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// What the replay must do with an image: the refusal text, or the register writes in order.
struct Expected {
  std::optional<std::string> refusal;
  std::vector<Write> writes;
};

Expected expected_replay(std::span<const uint8_t> image) {
  if (image.size() < 12 || std::memcmp(image.data(), "IPUCFG1\0", 8) != 0) return {"bad configuration image", {}};
  const uint64_t count = le32(image, 8);
  if (image.size() != 12 + 8 * count) return {"bad configuration image size", {}};
  Expected expected;
  for (uint64_t k = 0; k < count; ++k) {
    const uint32_t offset = le32(image, 12 + 8 * k);
    const uint32_t value = le32(image, 16 + 8 * k);
    if (offset == kGs1 || offset == kGs2) continue;
    if (offset % 4 != 0 || offset > 0x7FFFC) return {fmt::format("configuration offset 0x{:x}", offset), {}};
    expected.writes.emplace_back(offset, value);
  }
  expected.writes.emplace_back(kGs1, 0);
  expected.writes.emplace_back(kGs2, 0);
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  ipu_driver_testing::SimulatedCard card;
  auto device = ipu_driver::Device::open(card, "/dev/ipu0");
  require(device.has_value(), "opening the simulated card failed");
  card.clear_trace();

  const auto replayed = device->replay_configuration(image);
  const Expected expected = expected_replay(image);
  if (expected.refusal) {
    require(!replayed.has_value(), "refused image accepted");
    require(replayed.error().kind() == ipu_driver::DriverErrorKind::Invalid, "refusal is not an invalid-argument error");
    require(replayed.error().to_string().find(*expected.refusal) != std::string::npos, "refusal text", replayed.error().to_string());
    require(card.writes().empty(), "refused image wrote registers");
    return 0;
  }
  require(replayed.has_value(), "valid image refused", replayed ? std::string() : replayed.error().to_string());
  require(card.writes() == expected.writes, "register writes differ from the image's entries");
  const auto gs1 = device->read_config(kGs1);
  const auto gs2 = device->read_config(kGs2);
  require(gs1 && gs2 && (*gs1 & 0xFFFF) == 0 && (*gs2 & 0xFFFF) == 0, "GS1 and GS2 not clear after the replay");
  return 0;
}

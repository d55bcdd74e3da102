// The bootloader image reader on arbitrary bytes. An accepted image is the file contents of the one
// load segment at 0x4C000 with a non-zero memory size, zero-padded to a multiple of 1024, at most
// 4096 bytes; the refusals are the image rule's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_elf/object.hpp"

namespace {

using hestrel_fuzz::require;
using ipu_driver::DriverErrorKind;

constexpr uint64_t kAddress = ipu_driver::loader::bootloader_address;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto image = ipu_driver::read_bootloader_image(bytes);
  if (!image) hestrel_fuzz::require_text(image.error());

  const auto object = ipu_elf::ObjectFile::parse(bytes);
  if (!object) {
    require(!image && image.error().kind() == DriverErrorKind::Elf, "unparsable file not refused as an ELF error");
    return 0;
  }
  std::vector<const ipu_elf::ProgramHeader*> candidates;
  for (const auto& segment : object->program_headers())
    if (segment.type == ipu_elf::elf::PT_LOAD && segment.virtual_address == kAddress && segment.memory_size != 0)
      candidates.push_back(&segment);
  if (candidates.empty()) {
    require(!image && image.error().to_string().find("missing bootloader segment") != std::string::npos,
            "file without a bootloader segment not refused");
    return 0;
  }
  const auto contents = object->segment_contents(*candidates.front());
  if (!contents) {
    require(!image && image.error().kind() == DriverErrorKind::Elf, "unreadable segment not refused as an ELF error");
    return 0;
  }
  if (candidates.size() > 1) {
    // The second segment is refused when it is met, whether its own contents can be read or not.
    require(!image && image.error().to_string().find("multiple bootloader load segments") != std::string::npos,
            "two bootloader segments not refused");
    return 0;
  }
  if (contents->size() > 4096) {
    require(!image && image.error().to_string().find("bootloader exceeds descriptor area") != std::string::npos,
            "oversized bootloader not refused");
    return 0;
  }
  require(image.has_value(), "valid bootloader refused", image ? std::string() : image.error().to_string());
  require(image->size() % 1024 == 0 && image->size() <= 4096 && image->size() < contents->size() + 1024 &&
              image->size() >= contents->size(),
          "bootloader not padded to the next multiple of 1024");
  require(std::equal(contents->begin(), contents->end(), image->begin()), "bootloader differs from its segment");
  require(std::all_of(image->begin() + static_cast<std::ptrdiff_t>(contents->size()), image->end(),
                      [](uint8_t b) { return b == 0; }),
          "padding is not zero");
  return 0;
}

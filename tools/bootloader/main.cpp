// Writes the stand-in SDK's placeholder tile bootloader: a small ELF32 executable with one load
// segment at 0x4C000. Its words are not a working bootloader; they only give the loader a well-formed
// image to read. Usage: standin-bootloader OUTPUT
#include <cstdio>
#include <fstream>

#include "ipu_common/tile_memory.hpp"
#include "ipu_elf_testing/elf_builder.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: standin-bootloader <output>\n");
    return 1;
  }
  using namespace ipu_elf::elf;
  ipu_elf_testing::ElfBuilder builder;
  builder.file_type(ET_EXEC).entry(ipu_common::tile_memory::base);
  // 64 words: a recognisable marker, then zeros.
  std::vector<uint32_t> words(64, 0);
  words[0] = 0x5354424C;  // "LBTS"
  const auto contents = ipu_elf_testing::words(words);
  builder.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .alignment = 4, .contents = contents});
  builder.add_segment(
      {.type = PT_LOAD, .flags = 5, .address = ipu_common::tile_memory::base, .contents = contents, .alignment = 4});
  const auto bytes = builder.build();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "standin-bootloader: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

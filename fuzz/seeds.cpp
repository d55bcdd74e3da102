// Writes the seed corpus of the fuzz targets: the stand-in kernel objects and bootloader, small ELF
// files that reach the reader's less common paths, and a few inputs of each other target.
// Usage: hestrel_fuzz_seeds SDK_DIR DEVICE_DIR OUT_DIR (fuzz/make-seeds.sh runs it).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ipu_common/tile_memory.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_elf_testing/elf_builder.hpp"

namespace fs = std::filesystem;
using namespace ipu_elf::elf;
using ipu_elf::ByteOrder;
using ipu_elf::ElfClass;
using ipu_elf_testing::Compression;
using ipu_elf_testing::ElfBuilder;
using ipu_elf_testing::words;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path out_dir;

// Creates the target directory on every call and truncates any existing file of the same name, so
// a rerun replaces each seed in place. A failed write ends the whole program with status 1, so a
// partial corpus does not pass silently.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(out_dir / target);
  std::ofstream out(out_dir / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// Copies the view's bytes with no terminator. A view built from a bare literal stops at its first
// zero byte, so every seed that holds a zero passes an explicit length.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads the whole file, in order, as raw bytes.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void append_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The link target's framing: control byte, then each object but the last after its 2-byte length.
Bytes link_input(uint8_t control, const std::vector<Bytes>& objects) {
  Bytes out{control};
  for (size_t i = 0; i < objects.size(); ++i) {
    // The last object gets no length prefix and runs to the end of the input. For example, objects
    // of 300 and 50 bytes give 1 + 2 + 300 + 50 = 353 bytes, and the first prefix is 2C 01.
    if (i + 1 < objects.size()) {
      // The length is written as 16 bits, low byte first.
      out.push_back(static_cast<uint8_t>(objects[i].size()));
      out.push_back(static_cast<uint8_t>(objects[i].size() >> 8));
    }
    out.insert(out.end(), objects[i].begin(), objects[i].end());
  }
  return out;
}

// Narrows a section index returned by the builder to the 16-bit width of a symbol's section field.
uint16_t idx(uint32_t section) { return static_cast<uint16_t>(section); }

// Code calling into data and an undefined symbol, with RELA relocations, optionally compressed.
Bytes small_object(ElfClass cls, ByteOrder order, Compression compression) {
  ElfBuilder b;
  b.elf_class(cls).byte_order(order);
  // Only .text takes the requested compression. The .data, .bss and string sections stay
  // uncompressed in every variant.
  const auto code = b.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .alignment = 4,
                                   .contents = words({0x11111111, 0x22222222, 0x33333333, 0}), .compression = compression});
  const auto data = b.add_section({.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .alignment = 8, .contents = words({7, 8})});
  // A NOBITS section declares 64 bytes of size but carries no contents.
  const auto bss = b.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .alignment = 16, .size = 64});
  b.add_section({.name = ".rodata.str", .flags = SHF_ALLOC | SHF_STRINGS, .contents = text("hi\0")});
  b.add_symbol({.name = "file.S", .binding = STB_LOCAL, .type = STT_FILE, .shndx = SHN_ABS});
  b.add_symbol({.name = "start", .type = STT_FUNC, .shndx = idx(code)});
  const auto table = b.add_symbol({.name = "table", .binding = STB_LOCAL, .type = STT_OBJECT, .shndx = idx(data)});
  const auto buffer = b.add_symbol({.name = "buffer", .type = STT_OBJECT, .shndx = idx(bss)});
  // With no section index, helper stays undefined here. helper_object defines it when the two are
  // linked together.
  const auto helper = b.add_symbol({.name = "helper", .binding = STB_WEAK});
  b.add_symbol({.name = "limit", .value = 0x1000, .shndx = SHN_ABS});
  // Names its section through both the 16-bit index and the extended section field.
  b.add_symbol({.name = "$local", .binding = STB_LOCAL, .shndx = idx(code), .extended_section = code});
  b.relocate(code, {.offset = 0, .type = 4, .symbol = table, .addend = 4});  // 32-bit value
  b.relocate(code, {.offset = 4, .type = 7, .symbol = buffer});              // 18-bit word address
  b.relocate(code, {.offset = 8, .type = 4, .symbol = helper});
  return b.build();
}

// A second object that defines what the first leaves undefined, with REL relocations.
Bytes helper_object() {
  ElfBuilder b;
  const auto code = b.add_section({.name = ".text.helper", .flags = SHF_ALLOC | SHF_EXECINSTR, .alignment = 64,
                                   .contents = words({0x43A00000, 0})});
  const auto helper = b.add_symbol({.name = "helper", .type = STT_FUNC, .shndx = idx(code)});
  // The relocation section is built explicitly with rela = false, so its entry has no addend,
  // unlike the RELA entries of small_object.
  b.add_relocation_section({.name = ".rel.text.helper", .target = code, .rela = false,
                            .entries = {{.offset = 4, .type = 4, .symbol = helper}}});
  return b.build();
}

// A single NOBITS section with one symbol in it. main uses it for a size of 0xC0000000 with
// alignment 4, and for a size of 4 with alignment 0x80000000.
Bytes lone_nobits(uint64_t size, uint64_t alignment) {
  ElfBuilder b;
  const auto bss = b.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .alignment = alignment, .size = size});
  b.add_symbol({.name = "start", .type = STT_OBJECT, .shndx = idx(bss)});
  return b.build();
}

// An allocatable zstd section that declares 3,000,000,000 bytes of contents: refused before anything
// is allocated or inflated for it.
Bytes declares_gigabytes() {
  ElfBuilder b;
  // Holds 65536 zero bytes of real contents. 3,000,000,000 fits in an unsigned 32-bit value but
  // exceeds the signed 32-bit maximum.
  const auto data = b.add_section({.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .alignment = 4,
                                   .contents = Bytes(65536, 0), .compression = Compression::Zstd,
                                   .compressed_size = 3'000'000'000});
  b.add_symbol({.name = "start", .type = STT_OBJECT, .shndx = idx(data)});
  return b.build();
}

// Each pair gives a segment's address and a length, filled with that many 0x5A bytes.
Bytes bootloader(std::vector<std::pair<uint64_t, size_t>> segments) {
  ElfBuilder b;
  // The entry is always the tile memory base, wherever the segments are placed.
  b.file_type(ET_EXEC).entry(ipu_common::tile_memory::base);
  for (const auto& [address, bytes] : segments)
    b.add_segment({.address = address, .contents = Bytes(bytes, 0x5A)});
  return b.build();
}

Bytes config(std::vector<std::pair<uint32_t, uint32_t>> entries, int count_delta = 0) {
  // The 8-byte magic includes its trailing zero, which the explicit length keeps.
  Bytes out = text(std::string_view("IPUCFG1\0", 8));
  // count_delta lets the stated count differ from the entries that follow. For "short", one entry
  // with delta 1 states 2, but only 8 entry bytes follow the 12-byte header, giving 20 bytes in
  // all.
  append_u32(out, static_cast<uint32_t>(static_cast<int>(entries.size()) + count_delta));
  for (const auto& [offset, value] : entries) {
    append_u32(out, offset);
    append_u32(out, value);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hestrel_fuzz_seeds SDK_DIR DEVICE_DIR OUT_DIR\n");
    return 1;
  }
  const fs::path sdk = argv[1], device = argv[2];
  out_dir = argv[3];
  // A name based on the process id keeps concurrent runs out of each other's work directory.
  const fs::path work = fs::temp_directory_path() / ("hestrel-fuzz-seeds-" + std::to_string(getpid()));

  // The three stand-in kernels as the program compiles them.
  const auto toolchain = ipu_elf::Toolchain::from_sdk(sdk);
  struct Kernel {
    const char* source;
    const char* name;
    std::vector<std::string> flags;
  };
  const Kernel kernels[] = {
      {"static_runtime.S", "mlp-runtime", {}},
      {"gemm_f32_64_amp.S", "mlp-gemm", {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=12", "-DGEMM_LARGE_ROWS=13"}},
      {"gelu_relayout_f32.S", "mlp-gelu", {}},
  };
  std::vector<Bytes> kernel_objects;
  for (const auto& k : kernels) {
    // Compiles each source from the device directory into the shared work directory, under the
    // kernel's name and with its flags.
    const auto artifact = toolchain.compile(device / k.source, work, k.name, k.flags);
    if (!artifact) {
      std::fprintf(stderr, "compiling %s: %s\n", k.source, artifact.error().to_string().c_str());
      return 1;
    }
    // kernel_objects keeps the order of kernels, so index 0 is the runtime object that the
    // single-object link seed uses.
    kernel_objects.push_back(read_file(artifact->object));
    write("elf_object", std::string(k.name) + ".o", kernel_objects.back());
  }
  // Runs only after all three kernels have compiled. A failed compile returns before this point
  // and leaves the work directory in place.
  fs::remove_all(work);
  // Read once from the SDK and written as a seed for both the elf_object and bootloader targets.
  const Bytes standin_bootloader = read_file(sdk / "bin" / "ipu" / "tile_bootloader_ipu2.elf");

  write("elf_object", "le32-zlib.o", small_object(ElfClass::Elf32, ByteOrder::Little, Compression::Zlib));
  write("elf_object", "le32-zstd.o", small_object(ElfClass::Elf32, ByteOrder::Little, Compression::Zstd));
  write("elf_object", "be64.o", small_object(ElfClass::Elf64, ByteOrder::Big, Compression::None));
  write("elf_object", "helper-rel.o", helper_object());
  write("elf_object", "bootloader.elf", standin_bootloader);
  write("elf_object", "declares-3-gb.o", declares_gigabytes());

  // Control 0x72: three objects, base 0x4C010, every further definition retained.
  write("link", "kernels", link_input(0x72, kernel_objects));
  write("link", "runtime-at-4c000", link_input(0x74, {kernel_objects[0]}));
  // The uncompressed small_object leaves helper undefined, and helper_object, the second object,
  // defines it.
  write("link", "two-objects", link_input(0x01, {small_object(ElfClass::Elf32, ByteOrder::Little, Compression::None), helper_object()}));
  write("link", "externals", link_input(0x80, {small_object(ElfClass::Elf32, ByteOrder::Little, Compression::None)}));
  write("link", "gigabytes-of-bss", link_input(0x00, {lone_nobits(0xC0000000, 4)}));
  write("link", "gigabyte-alignment", link_input(0x00, {lone_nobits(4, 0x80000000)}));
  write("link", "declares-3-gb", link_input(0x00, {declares_gigabytes()}));

  write("config_replay", "empty", config({}));
  // The offsets are not in ascending order.
  write("config_replay", "entries", config({{0x302C, 5}, {0x100, 7}, {0x3030, 9}, {0x7FFFC, 1}}));
  // 0x102 is not a multiple of 4; every other offset in these seeds is.
  write("config_replay", "bad-offset", config({{0x100, 1}, {0x102, 2}}));
  write("config_replay", "short", config({{0x100, 1}}, 1));

  write("bootloader", "standin.elf", standin_bootloader);
  constexpr uint64_t at = ipu_common::tile_memory::base;
  write("bootloader", "1000-bytes.elf", bootloader({{at, 1000}}));
  write("bootloader", "4097-bytes.elf", bootloader({{at, 4097}}));
  // Both segments start at the same address.
  write("bootloader", "two-segments.elf", bootloader({{at, 64}, {at, 64}}));
  // The second segment has zero bytes, and the only segment with contents lies away from the tile
  // memory base.
  write("bootloader", "elsewhere.elf", bootloader({{0x60000, 64}, {at, 0}}));

  write("log_filter", "info", text("info"));
  write("log_filter", "targets", text("ipu_elf=debug, warn,ipu_driver=off"));
  // Splitting "1" into its own literal keeps "\0" from reading as the octal escape "\01". The
  // count of 12 is 5 + 1 + 4 + 1 + 1.
  write("log_filter", "json-no-color", text(std::string_view("DEBUG\0json\0" "1", 12)));
  write("log_filter", "invalid", text(std::string_view("verbose\0JSON\0", 13)));

  write("text", "ascii", text("tolvane_static_start"));
  // The explicit count of 12 keeps the zero byte and the two control bytes after it.
  write("text", "controls", text(std::string_view("a\"b\\c\n\r\t\0\x01\x7f", 12)));
  write("text", "utf8", text("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf"));
  write("text", "ill-formed", text("\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82"));

  // A byte that picks the variable (batch, width, layers, row block, clock rate), then its value.
  write("program_number", "batch", text(std::string_view("\0" "512", 4)));
  write("program_number", "plus", text(std::string_view("\0" "+512", 5)));
  // Selector 1, with its value led by a space.
  write("program_number", "blank", text(std::string_view("\1" " 512", 5)));
  write("program_number", "hex", text(std::string_view("\2" "0x200", 6)));
  // 65536 is 2 to the 16th, one more than the largest 16-bit value.
  write("program_number", "too-large", text(std::string_view("\0" "65536", 6)));
  write("program_number", "row-block-word", text(std::string_view("\3" "abc", 4)));
  // Selector 4 takes a value with a leading plus sign; the count of 12 is 1 + 11 characters.
  write("program_number", "clock", text(std::string_view("\4" "+1500000000", 12)));
  write("program_number", "clock-zero", text(std::string_view("\4" "0", 2)));
  write("program_number", "not-utf8", text(std::string_view("\0" "\xff\xfe", 3)));

  // Bits 0 and 1 of the first byte set the maximum and the seed; the two values follow, split by a zero.
  write("run_options", "both", text(std::string_view("\3" "0x1F\0" "+12", 9)));
  write("run_options", "hex-plus", text(std::string_view("\3" "0x+1f\0" "42", 9)));
  write("run_options", "upper-x", text(std::string_view("\1" "0X1F", 5)));
  write("run_options", "minus-zero", text(std::string_view("\1" "-0", 3)));
  write("run_options", "separator", text(std::string_view("\1" "1_000", 6)));
  write("run_options", "prefix-only", text(std::string_view("\1" "0x", 3)));
  // 18446744073709551616 is 2 to the 64th, one past the largest unsigned 64-bit value.
  write("run_options", "two-to-the-64", text(std::string_view("\1" "18446744073709551616", 21)));
  // First byte 2 sets only bit 1, so a seed value is given without a maximum. It follows an empty
  // first value and the zero separator: 1 + 1 + 7 = 9 bytes.
  write("run_options", "seed-without-maximum", text(std::string_view("\2" "\0" "garbage", 9)));
  // A single 0xFF byte, which is never valid in UTF-8.
  write("run_options", "not-utf8", text(std::string_view("\1" "\xff", 2)));
  return 0;
}

#pragma once
// The kernel toolchain: runs the SDK's kernel compiler and object tool on one kernel source and checks
// the extracted object; and the inspection that checks and summarises a kernel object.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_common/expected.hpp"
#include "ipu_elf/error.hpp"

namespace ipu_elf {

struct ObjectSummary {
  std::string architecture;                  // always "Colossus"
  std::vector<std::string> sections;         // readable names, section-header order
  std::vector<std::string> defined_symbols;  // sorted byte-wise, repeats kept
  std::vector<std::string> undefined_symbols;
  std::vector<uint32_t> relocation_types;    // each once, ascending

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// Checks that the bytes are a little-endian ELF32 object for the tile architecture that the reader
// accepts, and summarises it.
ipu_common::Result<ObjectSummary, ElfError> inspect_object(std::span<const uint8_t> bytes);

struct KernelArtifact {
  std::filesystem::path gp;        // the compiler's output
  std::filesystem::path object;    // the relocatable object extracted from it
  std::filesystem::path metadata;  // the kernel metadata extracted from it

  // Reads the object file whole and inspects it.
  ipu_common::Result<ObjectSummary, ElfError> inspect() const;

  friend bool operator==(const KernelArtifact&, const KernelArtifact&) = default;
};

struct Toolchain {
  std::filesystem::path popc;
  std::filesystem::path pop_objdump;
  std::string target;  // always "rer21"

  // Tool paths under sdk/bin; looks at nothing on disk.
  static Toolchain from_sdk(std::filesystem::path sdk);

  // Compiles `source` into output_dir/name.gp, extracts name.o and name.json from it, and checks the
  // object. `name` must be a plain file name (no "/" and no NUL), so that the files stay in output_dir.
  ipu_common::Result<KernelArtifact, ElfError> compile(std::filesystem::path source, const std::filesystem::path& output_dir,
                                                  std::string_view name, std::span<const std::string> flags) const;
};

// One prepared child process: the program, its arguments (without the program name) and, when set,
// the open descriptor that receives its standard output.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  int standard_output = -1;
};

// Runs the command to its end. A nonzero exit or a signal fails with `Tool` "{name} exited with {}".
ipu_common::Result<void, ElfError> run(const Command& command, std::string_view name);

// The text form of a wait status: "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace ipu_elf

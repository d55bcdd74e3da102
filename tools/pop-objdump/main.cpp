// Stand-in for the SDK's object tool. Accepts exactly
//   pop-objdump extract rer21 GP     writes the ELF object held in GP to standard output
//   pop-objdump metadata rer21 GP    writes the kernel metadata (JSON) held in GP to standard output
// Anything else: a message on standard error and exit status 1. Not device code.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gp_file.hpp"

namespace {

int usage(const char* message) {
  std::fprintf(stderr, "pop-objdump: %s\nusage: pop-objdump extract|metadata rer21 <compiled kernel>\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3) return usage("expected three arguments");
  if (args[0] != "extract" && args[0] != "metadata") return usage("unknown sub-command");
  if (args[1] != "rer21") return usage("the only target is rer21");
  std::ifstream in(args[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pop-objdump: cannot read %s\n", args[2].c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto gp = standin::read_gp(bytes);
  if (!gp) {
    std::fprintf(stderr, "pop-objdump: %s is not a compiled kernel\n", args[2].c_str());
    return 1;
  }
  if (args[0] == "extract")
    std::fwrite(gp->object.data(), 1, gp->object.size(), stdout);
  else
    std::fwrite(gp->metadata.data(), 1, gp->metadata.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "pop-objdump: cannot write standard output\n");
    return 1;
  }
  return 0;
}

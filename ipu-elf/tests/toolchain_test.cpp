// The kernel toolchain: command lines, tool failures and the stand-in SDK end to end.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_elf/object.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_elf_testing/elf_builder.hpp"

namespace ipu_elf {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;

// Reads the whole file in binary mode, so bytes come back exactly as the tools wrote them.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first. The tests use it both to install tool scripts and to seed output files with old
// contents.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Splits on '\n' and drops the terminators, so "a\nb\n" gives {"a", "b"}. A last line without a
// newline is still kept, because substr with npos - start takes the rest of the text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// A scratch directory with a fake SDK whose tools are shell scripts written by each test.
class FakeSdk : public ::testing::Test {
 protected:
  // The pid and test name keep the directories of parallel test processes and of different tests
  // apart. remove_all clears anything left by an earlier run that did not tear down.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ipu_elf_toolchain_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sdk" / "bin");
    good_object_ = root_ / "good.o";
    // The good object is one allocated executable .text section holding one word. The default
    // pop-objdump prints it on extract, so compile can inspect it successfully.
    ipu_elf_testing::ElfBuilder b;
    b.add_section({.name = ".text", .flags = elf::SHF_ALLOC | elf::SHF_EXECINSTR, .alignment = 4,
                   .contents = ipu_elf_testing::words({1})});
    write_bytes(good_object_, b.build());
    // Default tools: popc records its arguments; pop-objdump writes a good object or a metadata document.
    tool("popc", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/popc.args\"\nfor last; do :; done; : > \"$last\"");
    // The default popc writes each argument on its own line to popc.args beside itself. It then
    // walks `for last` to reach its final argument, the path after -o, and creates that .gp file
    // empty.
    tool("pop-objdump", "if [ \"$1\" = extract ]; then cat '" + good_object_.string() +
                            "'; else printf '{}'; fi");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each script gets a /bin/sh shebang and owner read, write and execute permissions so it can be
  // exec'd. Calling this again for the same name replaces the script, which is how a test
  // overrides a default.
  void tool(const std::string& name, const std::string& body) {
    const fs::path path = root_ / "sdk" / "bin" / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  static void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads what the default popc recorded. It is only meaningful after popc has run with that
  // script installed.
  std::vector<std::string> popc_args() const { return lines(read_text(root_ / "sdk" / "bin" / "popc.args")); }
  Toolchain toolchain() const { return Toolchain::from_sdk(root_ / "sdk"); }
  // Two levels below root and absent at the start, so compile has to create the directory together
  // with its parent.
  fs::path out() const { return root_ / "out" / "nested"; }

  fs::path root_;
  fs::path good_object_;
};

// from_sdk only joins paths, so an SDK that does not exist still gives tool paths, and a relative
// SDK directory stays relative. The target defaults to "rer21".
TEST(Toolchain, FromSdkFormsToolPathsWithoutLookingAtTheDisk) {
  const Toolchain t = Toolchain::from_sdk("/no/such/sdk");
  EXPECT_EQ(t.popc, fs::path("/no/such/sdk/bin/popc"));
  EXPECT_EQ(t.pop_objdump, fs::path("/no/such/sdk/bin/pop-objdump"));
  EXPECT_EQ(t.target, "rer21");
  EXPECT_EQ(Toolchain::from_sdk("rel").popc, fs::path("rel/bin/popc"));
}

// The expected popc line is --target, the target, the flags, the source, -o and <out>/<name>.gp.
// -O2 is put before the flags unless one of them starts with "-O". "-O" and "-Os" count, while
// "-o2" and "-D-O3" do not.
TEST_F(FakeSdk, CompilerCommandLines) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> middle;  // what comes between the target and the source
  };
  const Case cases[] = {
      {{}, {"-O2"}},
      {{"-O0", "-DX=1"}, {"-O0", "-DX=1"}},
      {{"-DGEMM_LARGE_ROWS=64"}, {"-O2", "-DGEMM_LARGE_ROWS=64"}},
      {{"-DA=1", "-O"}, {"-DA=1", "-O"}},
      {{"-Os"}, {"-Os"}},
      {{"-o2", "-D-O3"}, {"-O2", "-o2", "-D-O3"}},  // only a leading "-O" counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // k.S never exists. The fake popc does not read its source, so only the command line matters
    // here.
    const auto artifact = toolchain().compile(root_ / "k.S", out(), "kern", c.flags);
    ASSERT_TRUE(artifact.has_value()) << artifact.error();
    std::vector<std::string> expected{"--target", "rer21"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {(root_ / "k.S").string(), "-o", (out() / "kern.gp").string()});
    EXPECT_EQ(popc_args(), expected);
    // All three artifact files are named from the kernel name inside the output directory.
    EXPECT_EQ(*artifact, (KernelArtifact{out() / "kern.gp", out() / "kern.o", out() / "kern.json"}));
  }
}

// This pop-objdump prints its arguments, so each output file records the command that produced it.
// This shows that stdout is redirected into kern.o for "extract" and into kern.json for
// "metadata", each given the target and the .gp path.
TEST_F(FakeSdk, ObjectToolCommandLinesAndOutputFiles) {
  tool("pop-objdump", "printf '%s ' \"$@\"");
  const auto artifact = toolchain().compile(root_ / "k.S", out(), "kern", {});
  // The extracted "object" is the argument list here, so inspection refuses it; both files stay.
  ASSERT_FALSE(artifact.has_value());
  const std::string gp = (out() / "kern.gp").string();
  EXPECT_EQ(read_text(out() / "kern.o"), "extract rer21 " + gp + " ");
  EXPECT_EQ(read_text(out() / "kern.json"), "metadata rer21 " + gp + " ");
}

// Each tool failure is a Tool error that names the tool. For pop-objdump it also names the
// subcommand that failed, which follows the run order popc, extract, metadata.
TEST_F(FakeSdk, ToolFailures) {
  struct Case {
    std::string what;
    std::string popc;
    std::string objdump;
    std::string display;
  };
  const Case cases[] = {
      {"compiler exits 1", "exit 1", "", "tool failed: popc exited with exit status: 1"},
      {"extract killed", "exit 0", "if [ \"$1\" = extract ]; then printf partial; kill -9 $$; fi; printf '{}'",
       "tool failed: pop-objdump extract exited with signal: 9 (SIGKILL)"},
      {"metadata exits 3", "exit 0",
       "if [ \"$1\" = extract ]; then cat '" + good_object_.string() + "'; else exit 3; fi",
       "tool failed: pop-objdump metadata exited with exit status: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh directory seeded with old files, so it is visible which files
    // a failing compile overwrote.
    fs::remove_all(out());
    fs::create_directories(out());
    write_file(out() / "kern.o", "old object");
    write_file(out() / "kern.json", "old metadata");
    tool("popc", c.popc);
    // An empty script keeps the pop-objdump already installed. Only the first case leaves it
    // empty, and there popc fails before pop-objdump would run.
    if (!c.objdump.empty()) tool("pop-objdump", c.objdump);
    const auto artifact = toolchain().compile(root_ / "k.S", out(), "kern", {});
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().kind(), ElfError::Kind::Tool);
    EXPECT_EQ(artifact.error().to_string(), c.display);
    if (c.what == "compiler exits 1") {
      // Files of an earlier compile that the failed one did not reach keep their contents.
      EXPECT_EQ(read_text(out() / "kern.o"), "old object");
      EXPECT_EQ(read_text(out() / "kern.json"), "old metadata");
    } else if (c.what == "extract killed") {
      // The killed extract keeps the bytes it printed before dying. Metadata never ran, so
      // kern.json still holds the old text.
      EXPECT_EQ(read_text(out() / "kern.o"), "partial");
      EXPECT_EQ(read_text(out() / "kern.json"), "old metadata");
    }
  }
}

// Without popc, the failed exec surfaces as an Io error carrying ENOENT. The output directory
// already exists because it is created before any tool runs, and nothing was written into it.
TEST_F(FakeSdk, MissingCompilerIsAnIoErrorAfterTheDirectoryIsCreated) {
  fs::remove(root_ / "sdk" / "bin" / "popc");
  const auto artifact = toolchain().compile(root_ / "k.S", out(), "kern", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().kind(), ElfError::Kind::Io);
  ASSERT_NE(artifact.error().io_cause(), nullptr);
  EXPECT_EQ(artifact.error().io_cause()->code, ENOENT);
  EXPECT_TRUE(fs::is_directory(out()));
  EXPECT_TRUE(fs::is_empty(out()));
}

// A regular file in the parent path makes directory creation fail, and compile reports it as Io.
TEST_F(FakeSdk, OutputDirectoryThatCannotBeCreatedIsAnIoError) {
  write_file(root_ / "file", "x");
  const auto artifact = toolchain().compile(root_ / "k.S", root_ / "file" / "sub", "kern", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().kind(), ElfError::Kind::Io);
}

// good_object_ is rewritten in each case, so the default extract copies the malformed object. All
// three tools run before inspection refuses it, so kern.gp, kern.o (the full built object) and
// kern.json stay. The class and byte order are checked with one message, and the machine with
// another.
TEST_F(FakeSdk, ObjectOfTheWrongShapeFailsInspectionAndTheFilesStay) {
  struct Case {
    std::string what;
    ElfClass cls;
    ByteOrder order;
    uint16_t machine;
    std::string display;
  };
  const Case cases[] = {
      {"64-bit", ElfClass::Elf64, ByteOrder::Little, 0xF8, "link error: kernel object is not little-endian ELF32"},
      {"big-endian", ElfClass::Elf32, ByteOrder::Big, 0xF8, "link error: kernel object is not little-endian ELF32"},
      {"x86-64", ElfClass::Elf32, ByteOrder::Little, 0x3E, "link error: ELF machine 0x3e is not Colossus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ipu_elf_testing::ElfBuilder b;
    b.elf_class(c.cls).byte_order(c.order).machine(c.machine);
    b.add_section({.name = ".text", .flags = elf::SHF_ALLOC, .contents = {1, 2, 3, 4}});
    write_bytes(good_object_, b.build());
    const auto artifact = toolchain().compile(root_ / "k.S", out(), "kern", {});
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().to_string(), c.display);
    EXPECT_TRUE(fs::exists(out() / "kern.gp"));
    EXPECT_EQ(fs::file_size(out() / "kern.o"), b.build().size());
    EXPECT_EQ(read_text(out() / "kern.json"), "{}");
  }
}

// A kernel name is part of three file names; one that is a path would write outside the directory.
TEST_F(FakeSdk, KernelNamesThatArePathsAreRefusedBeforeAnythingRuns) {
  // The names cover a parent step, a separator, an absolute path, and an embedded NUL, which is
  // kept by building the string with an explicit length of 5. Each is refused with EINVAL before
  // popc runs, since no popc.args appears, and before the output directory is created.
  for (const std::string& name : std::vector<std::string>{"../escape", "sub/kern", "/abs", std::string("nul\0x", 5)}) {
    SCOPED_TRACE(name);
    const auto artifact = toolchain().compile(root_ / "k.S", out(), name, {});
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(artifact.error().io_cause()->code, EINVAL);
    EXPECT_FALSE(fs::exists(root_ / "sdk" / "bin" / "popc.args"));
    EXPECT_FALSE(fs::exists(out()));
  }
  EXPECT_FALSE(fs::exists(root_ / "out" / "escape.o"));
  // Names with dots but no separator stay inside the directory and are accepted.
  EXPECT_TRUE(toolchain().compile(root_ / "k.S", out(), "..", {}).has_value());
  EXPECT_TRUE(fs::exists(out() / "...o"));
}

// This pop-objdump reads `meta` at run time, so each compile sees the current run number. The
// second compile must replace kern.json rather than keep the first document.
TEST_F(FakeSdk, CompilingTwiceOverwritesTheFiles) {
  tool("pop-objdump", "if [ \"$1\" = extract ]; then cat '" + good_object_.string() +
                          "'; else cat \"$(dirname \"$0\")/meta\"; fi");
  write_file(root_ / "sdk" / "bin" / "meta", "{\"run\": 1}");
  ASSERT_TRUE(toolchain().compile(root_ / "k.S", out(), "kern", {}).has_value());
  write_file(root_ / "sdk" / "bin" / "meta", "{\"run\": 2}");
  ASSERT_TRUE(toolchain().compile(root_ / "k.S", out(), "kern", {}).has_value());
  EXPECT_EQ(read_text(out() / "kern.json"), "{\"run\": 2}");
}

// ScopedCapture collects log records for its lifetime. A successful compile logs exactly one start
// event and one completion event, each with structured fields looked up by key.
TEST_F(FakeSdk, LogsCompileAndArtifactEvents) {
  ipu_common::log::ScopedCapture capture;
  ASSERT_TRUE(toolchain().compile(root_ / "k.S", out(), "kern", {}).has_value());
  const auto compiling = capture.sink().with_message("compiling kernel");
  ASSERT_EQ(compiling.size(), 1u);
  EXPECT_EQ(compiling[0]->target, "ipu_elf");
  EXPECT_EQ(compiling[0]->level, ipu_common::log::Level::Info);
  EXPECT_EQ(compiling[0]->value("source"), (root_ / "k.S").string());
  EXPECT_EQ(compiling[0]->value("name"), "kern");
  EXPECT_EQ(compiling[0]->value("target"), "rer21");
  const auto created = capture.sink().with_message("kernel artifact created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->value("object"), (out() / "kern.o").string());
  EXPECT_EQ(created[0]->value("metadata"), (out() / "kern.json").string());
}

// inspect opens the object path, and a missing file is an Io error with ENOENT.
TEST(KernelArtifact, InspectReadsTheObjectFile) {
  const KernelArtifact missing{"/no/such.gp", "/no/such.o", "/no/such.json"};
  const auto result = missing.inspect();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
  EXPECT_EQ(result.error().io_cause()->code, ENOENT);
}

// The statuses use the wait encoding these cases assume: the exit code in bits 8-15, the signal in
// the low 7 bits, and 0x80 for a core dump. A signal without a short name, here SIGRTMIN + 3, is
// printed as its number alone.
TEST(ExitStatusText, PlatformForms) {
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {0 << 8, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGRTMIN + 3, "signal: " + std::to_string(SIGRTMIN + 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

TEST(Run, MissingProgramIsAnIoErrorAndOutputRedirectionWorks) {
  // The third Command field is the descriptor that receives the tool's standard output, as the
  // echo case below shows. These cases pass -1 where no file is wanted.
  const auto missing = run(Command{"/no/such/tool", {}, -1}, "tool");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ElfError::Kind::Io);

  const fs::path file = fs::temp_directory_path() / ("ipu_elf_run_" + std::to_string(::getpid()));
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(run(Command{"/bin/echo", {"hello", "world"}, ::fileno(f)}, "echo").has_value());
    // Closing after run ends is what makes the output checked below available in the file.
    std::fclose(f);
  }
  EXPECT_EQ(read_text(file), "hello world\n");
  fs::remove(file);
}

// A child whose exec failed is still waited for, not left as a zombie. The check runs in a forked process
// of its own, which has no other children: afterwards it must have none at all.
TEST(Run, MissingProgramLeavesNoChildBehind) {
  // The check runs in a fresh child so that "no children" below can only refer to what run
  // started.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 1 reports that run unexpectedly succeeded.
    if (run(Command{"/no/such/tool", {}, -1}, "tool").has_value()) ::_exit(1);
    siginfo_t info{};
    // P_ALL with WNOHANG and WNOWAIT looks at any child without reaping it. Only ECHILD proves
    // there is no child at all, neither running nor a zombie.
    const int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    ::_exit(waited < 0 && errno == ECHILD ? 0 : 2);
  }
  int status = 0;
  // The parent collects the checker's exit code, whose meaning the comment below gives.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // 1: the missing program ran; 2: a child was left behind.
  EXPECT_EQ(exit_status_text(status), "exit status: 0");
}

// A caller may ignore SIGPIPE and SIGXFSZ; the tools it starts still get the default action, which an
// ignored disposition would otherwise pass to them through exec (a shell cannot undo that itself).
TEST(Run, ToolsStartWithTheDefaultActionForSignalsTheCallerIgnores) {
  struct Case {
    int signal;
    std::string outcome;
  };
  // The expected signal numbers, 13 and 25, are the Linux ones.
  const Case cases[] = {{SIGPIPE, "tool exited with signal: 13 (SIGPIPE)"},
                        {SIGXFSZ, "tool exited with signal: 25 (SIGXFSZ)"}};
  for (const Case& c : cases) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // The previous action is saved and restored right after run, so this test's ignored signal
    // never leaks into later tests. The shell then kills itself with that signal and must die from
    // it.
    ASSERT_EQ(::sigaction(c.signal, &ignore, &previous), 0);
    const auto result = run(Command{"/bin/sh", {"-c", "kill -" + std::to_string(c.signal) + " $$"}, -1}, "tool");
    ::sigaction(c.signal, &previous, nullptr);
    ASSERT_FALSE(result.has_value()) << c.signal;
    // SIGXFSZ may dump core, as the core-size limit allows.
    EXPECT_TRUE(result.error().text().starts_with(c.outcome)) << result.error().text();
  }
}

// --- The stand-in SDK ------------------------------------------------------------------------------

class StandinSdk : public ::testing::Test {
 protected:
  // A directory per test and per process, cleared first and removed in TearDown, holds the sources
  // and outputs.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ipu_elf_standin_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The SDK directory comes from a build-time macro, so these tests run the real scripts shipped
  // with it.
  static Toolchain toolchain() { return Toolchain::from_sdk(HESTREL_STANDIN_SDK_DIR); }
  static std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
};

// The source covers a -D definition used in a .word, a .reloc with an explicit type and addend,
// and `helper - 8` on an undefined symbol. It also uses .align padding and a nobits section.
TEST_F(StandinSdk, CompilesASourceWithDefinitionsIntoAReadableObject) {
  write_file(dir_ / "small.S", R"(// a small kernel
.section .text.small, "ax", 8
.global entry
.type entry, @function
entry:
  .word VALUE, 0x43A00000
  .reloc 3, 0x19500000, table + 4
  .word helper - 8
.section .rodata.small, "a", 4
table:
  .word 1, 2; .word 3
  .align 16
.section .bss.small, "aw", 4, @nobits
scratch:
  .zero 12
)");
  const std::vector<std::string> flags{"-DVALUE=0x1234abcd"};
  const auto artifact = toolchain().compile(dir_ / "small.S", dir_ / "out", "small", flags);
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  const auto bytes = read_bytes(artifact->object);
  const auto file = ObjectFile::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->machine(), elf::EM_COLOSSUS);
  EXPECT_EQ(file->elf_class(), ElfClass::Elf32);
  EXPECT_EQ(file->file_type(), elf::ET_REL);

  const Section& text = file->sections()[0];
  EXPECT_EQ(text.name, ".text.small");
  EXPECT_EQ(text.section_class, SectionClass::Code);
  EXPECT_EQ(text.alignment, 8u);
  // The definition's value is in the section's bytes.
  EXPECT_EQ(file->section_contents(text).value(),
            ipu_elf_testing::words({0x1234ABCD, 0x43A00000, 0x19500000, 0}));
  const auto relocations = file->relocations(text);
  ASSERT_EQ(relocations.size(), 2u);
  // The .reloc is the third word, at offset 8. Its second operand, 0x19500000, is what the section
  // holds there.
  EXPECT_EQ(relocations[0].offset, 8u);
  EXPECT_EQ(relocations[0].type, 3u);
  EXPECT_EQ(relocations[0].addend, 4);
  EXPECT_EQ(file->symbol_name(*file->symbol(*relocations[0].symbol).value()), "table");
  // `helper - 8` becomes a type 4 relocation at offset 12 with addend -8 and leaves 0 in the
  // bytes.
  EXPECT_EQ(relocations[1].offset, 12u);
  EXPECT_EQ(relocations[1].type, 4u);
  EXPECT_EQ(relocations[1].addend, -8);
  EXPECT_EQ(file->symbol_name(*file->symbol(*relocations[1].symbol).value()), "helper");

  const Section& rodata = file->sections()[1];
  EXPECT_EQ(rodata.section_class, SectionClass::ReadOnlyData);
  EXPECT_EQ(rodata.alignment, 16u);
  // The section holds three words, 12 bytes, and `.align 16` pads it to 16.
  EXPECT_EQ(rodata.size, 16u);
  const Section& bss = file->sections()[2];
  EXPECT_EQ(bss.section_class, SectionClass::UninitializedData);
  EXPECT_EQ(bss.size, 12u);

  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.has_value());
  // The symbols are listed in name order (entry, scratch, table), not source order.
  EXPECT_THAT(summary->defined_symbols, ElementsAre("entry", "scratch", "table"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("helper"));
  EXPECT_THAT(summary->relocation_types, ElementsAre(3u, 4u));
  // The metadata records each compile flag as a quoted string.
  EXPECT_THAT(read_text(artifact->metadata), ::testing::HasSubstr("\"-DVALUE=0x1234abcd\""));
}

TEST_F(StandinSdk, BadSourcesAndCommandLinesExitWithStatusOne) {
  // Sources the assembler must refuse rather than assemble into something else.
  const std::vector<std::string> bad_sources = {
      "  .bogus 1",
      "  .word 0x100000000",          // does not fit 32 bits
      "  .word 0xFFFFFFFFFFFFFFFF",   // would wrap to -1 and pass as 0xFFFFFFFF
      "  .word -0x8000000000000001",  // past the signed 64-bit range
      "  .word start + 0x80000000",   // the addend field is 32 bits
      "  .reloc 4, 0, start - 0x80000001",
  };
  for (const auto& line : bad_sources) {
    SCOPED_TRACE(line);
    write_file(dir_ / "bad.S", ".section .text, \"ax\"\nstart:\n" + line + "\n");
    const auto artifact = toolchain().compile(dir_ / "bad.S", dir_ / "out", "bad", {});
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().to_string(), "tool failed: popc exited with exit status: 1");
  }
  // The extremes that do fit are taken.
  write_file(dir_ / "edge.S", ".section .text, \"ax\"\nstart:\n  .word 0xFFFFFFFF, -0x80000000\n"
                              "  .word start + 0x7FFFFFFF, start - 0x80000000\n");
  // The largest values that fit are accepted. -0x80000000 is stored as 0x80000000, and relocation
  // addends cover the signed 32-bit range from -0x80000000 to 0x7FFFFFFF.
  const auto edge = toolchain().compile(dir_ / "edge.S", dir_ / "out", "edge", {});
  ASSERT_TRUE(edge.has_value()) << edge.error();
  const auto edge_object = ObjectFile::parse(read_bytes(edge->object));
  ASSERT_TRUE(edge_object.has_value());
  const Section& edge_text = edge_object->sections()[0];
  EXPECT_EQ(edge_object->section_contents(edge_text).value(),
            ipu_elf_testing::words({0xFFFFFFFF, 0x80000000, 0, 0}));
  const auto edge_relocations = edge_object->relocations(edge_text);
  ASSERT_EQ(edge_relocations.size(), 2u);
  EXPECT_EQ(edge_relocations[0].addend, 0x7FFFFFFF);
  EXPECT_EQ(edge_relocations[1].addend, -0x80000000LL);

  // Direct popc runs that must fail: no arguments, another target, -o without a path, two sources,
  // and an unknown -g.
  const Toolchain t = toolchain();
  const std::vector<std::vector<std::string>> wrong_popc = {
      {},
      {"--target", "rer22", "-O2", "a.S", "-o", "a.gp"},
      {"--target", "rer21", "-O2", "a.S", "-o"},
      {"--target", "rer21", "-O2", "a.S", "b.S", "-o", "a.gp"},
      {"--target", "rer21", "-g", "a.S", "-o", "a.gp"},
  };
  for (const auto& args : wrong_popc) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = run(Command{t.popc, args, -1}, "popc");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "tool failed: popc exited with exit status: 1");
  }
  // pop-objdump must fail with no arguments, a missing input, an unknown subcommand, another
  // target, or an input that is assembly text rather than compiler output.
  const std::vector<std::vector<std::string>> wrong_objdump = {
      {}, {"extract", "rer21"}, {"disassemble", "rer21", "a.gp"}, {"extract", "x86", "a.gp"},
      {"extract", "rer21", (dir_ / "bad.S").string()},
  };
  for (const auto& args : wrong_objdump) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = run(Command{t.pop_objdump, args, -1}, "pop-objdump");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "tool failed: pop-objdump exited with exit status: 1");
  }
}

// The three device sources compile, and the GEMM one needs its three -D shape definitions.
TEST_F(StandinSdk, DeviceSourcesDefineTheRuntimeContract) {
  const fs::path device = HESTREL_DEVICE_DIR;
  const auto runtime = toolchain().compile(device / "static_runtime.S", dir_, "mlp-runtime", {});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  const auto gelu = toolchain().compile(device / "gelu_relayout_f32.S", dir_, "mlp-gelu", {});
  ASSERT_TRUE(gelu.has_value()) << gelu.error();
  const std::vector<std::string> gemm_flags{"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=12",
                                            "-DGEMM_LARGE_ROWS=13"};
  const auto gemm = toolchain().compile(device / "gemm_f32_64_amp.S", dir_, "mlp-gemm", gemm_flags);
  ASSERT_TRUE(gemm.has_value()) << gemm.error();

  EXPECT_THAT(runtime->inspect()->defined_symbols,
              IsSupersetOf({"tolvane_static_start", "tolvane_static_worker_barrier", "tolvane_static_complete",
                            "tolvane_static_host_run", "tolvane_static_repeat_call",
                            "tolvane_static_exchange_compute_run", "tolvane_static_sample_cycle",
                            "tolvane_static_sample_cycle_next", "tolvane_static_program_address",
                            "tolvane_static_worker_sync_context_base", "tolvane_static_worker_base",
                            "tolvane_static_prng_seed_base", "tolvane_static_sample_worker_base",
                            "tolvane_static_sample_next_worker_base", "tolvane_static_completion_address",
                            "tolvane_copy_u64"}));
  EXPECT_THAT(gelu->inspect()->defined_symbols, IsSupersetOf({"tolvane_gelu_c16_to_a8"}));
  EXPECT_THAT(gemm->inspect()->defined_symbols,
              IsSupersetOf({"tolvane_gemm_f32_init_small_rows", "tolvane_gemm_f32_init_large_rows",
                            "tolvane_gemm_f32_accumulate_small_rows", "tolvane_gemm_f32_accumulate_large_rows"}));
  // The GEMM shape definitions reach the object's bytes.
  const auto object = ObjectFile::parse(read_bytes(gemm->object));
  ASSERT_TRUE(object.has_value());
  // The words follow the given definitions: small rows 12, inner dimension 64, large rows 13, then
  // 64 again.
  EXPECT_EQ(object->section_contents(object->sections()[1]).value(), ipu_elf_testing::words({12, 64, 13, 64}));
  // Without its definitions the GEMM source does not compile.
  const auto bare = toolchain().compile(device / "gemm_f32_64_amp.S", dir_, "bare", {});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().kind(), ElfError::Kind::Tool);
}

// The bootloader file must parse as an ELF32 executable with a single PT_LOAD segment at 0x4C000,
// holding between 1 and 4096 bytes of file contents.
TEST(StandinSdkLayout, BootloaderPlaceholderIsAnElf32ExecutableWithOneSegmentAt0x4C000) {
  const fs::path path = fs::path(HESTREL_STANDIN_SDK_DIR) / "bin" / "ipu" / "tile_bootloader_ipu2.elf";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto file = ObjectFile::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->elf_class(), ElfClass::Elf32);
  EXPECT_EQ(file->file_type(), elf::ET_EXEC);
  ASSERT_EQ(file->program_headers().size(), 1u);
  const ProgramHeader& segment = file->program_headers()[0];
  EXPECT_EQ(segment.type, elf::PT_LOAD);
  EXPECT_EQ(segment.virtual_address, 0x4C000u);
  EXPECT_GT(segment.memory_size, 0u);
  const auto contents = file->segment_contents(segment);
  ASSERT_TRUE(contents.has_value());
  EXPECT_GT(contents->size(), 0u);
  EXPECT_LE(contents->size(), 4096u);
}

}  // namespace
}  // namespace ipu_elf

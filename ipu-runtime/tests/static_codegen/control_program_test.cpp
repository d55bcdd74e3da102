/*
 * Checks static_codegen::emit, which turns a lowered tile program, symbol addresses, exchange plan
 * addresses, fused exchange-compute runs, template plans, host phase calls and optional profiling
 * points into little-endian tile control code. It also checks step_code_size, step_phase and
 * TileCode::rebind. Expected output is rebuilt from the setzi, call and brz encoders defined here,
 * so each test pins exact words. The straight-line code keeps one order: host input runs,
 * prologue, first sample, steps, end sample, host output runs and the completion jump. Failure
 * tests also fix which of several errors is reported first. One test runs template code on
 * TileMachine and checks the external calls reached.
 */
#include "static_codegen/control_program.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/lowered_steps.hpp"
#include "support/tile_machine.hpp"

using namespace ipu_runtime;
using namespace ipu_runtime::testing;
using ipu_compiler::LoweredTileProgram;
using ipu_compiler::LoweredTileStep;
using ipu_exchange::ExchangeError;
using ipu_runtime_testing::failure;
using Words = std::vector<uint32_t>;

namespace {

// Symbol addresses given to the generator. Each is 4-byte aligned and below 0x100000, so it fits
// both a call target and a setzi immediate, and the expected words can be computed from it.
constexpr uint32_t barrier = 0x4D000;
constexpr uint32_t repeat_call = 0x4D100;
constexpr uint32_t host_run = 0x4D200;
constexpr uint32_t run_routine = 0x4D300;
constexpr uint32_t sample = 0x4D400;
constexpr uint32_t sample_next = 0x4D500;
constexpr uint32_t complete = 0x4D600;
constexpr uint32_t gemm = 0x4E000;
constexpr uint32_t gelu = 0x4E800;

// Resolves each runtime routine and the two kernels. A kernel's symbol is its name with "tolvane_"
// in front, as the softmax failure below shows. Tests erase or overwrite entries to provoke lookup
// and encoding failures.
SymbolTable runtime_symbols() {
  return {
      {"tolvane_static_worker_barrier", barrier},
      {"tolvane_static_repeat_call", repeat_call},
      {"tolvane_static_host_run", host_run},
      {"tolvane_static_exchange_compute_run", run_routine},
      {"tolvane_static_sample_cycle", sample},
      {"tolvane_static_sample_cycle_next", sample_next},
      {"tolvane_static_complete", complete},
      {"tolvane_gemm", gemm},
      {"tolvane_gelu", gelu},
  };
}

// The instruction forms, written out from their encodings.
constexpr uint32_t setzi(uint32_t reg, uint32_t immediate) { return 0x19000000u | reg << 20 | immediate; }
// The link register goes in bits 20 to 23, and the word-aligned target is stored divided by four.
// Programs use link 10 for plans, kernels and samples, link 9 for host runs, repeat calls, run
// routines and template bodies, and link 7 for the barrier.
constexpr uint32_t call(uint32_t target, uint32_t link) { return 0x18000000u | link << 20 | target >> 2; }
// Written in front of each exchange step's plan call, whether the exchange is active or inactive.
// The tests take its encoding as given.
constexpr uint32_t sync_word = 0x41800003;
// Appears once, ahead of the first sample, in the tests where some exchange step takes part in its
// exchange. Programs made only of inactive exchanges, compute steps or idle steps get none. It is
// compared as whole words only.
const Words prologue = {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6};
// The first word equals setzi(0, complete), as the rebound test's closing words show. The
// straight-line code of each successful program here ends with these two words.
const Words jump_to_complete = {0x1904D600, 0x43000000};

// Trace: 7 << 20 is 0x700000 and 0x4D000 >> 2 is 0x13400, so together with the opcode the word is
// 0x18713400.
static_assert(call(barrier, 7) == 0x18713400);
// setzi puts its register at bit 20 over the 0x19000000 opcode. Here 2 << 20 is 0x200000, which
// with 0x60010 gives 0x19260010.
static_assert(setzi(2, 0x60010) == 0x19260010);

// Joins the word lists in the order given, so an expected program reads section by section.
Words concat(std::initializer_list<Words> parts) {
  Words out;
  for (const Words& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Rebuilds 32-bit words from the emitted bytes, least significant byte first. A length that is not
// a multiple of four is flagged by the EXPECT, and the loop bound drops its trailing bytes.
Words words_of(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(bytes.size() % 4, 0u);
  Words out;
  // Testing i + 3 instead of i keeps bytes[i + 3] inside the vector when the length is not a
  // multiple of four.
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4)
    out.push_back(uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
                  uint32_t{bytes[i + 3]} << 24);
  return out;
}

// Holds one value for each parameter of static_codegen::emit, so a test changes only the field it
// exercises. By default there are no runs, templates, host phases or profile, the symbol table is
// complete and the base is 0.
struct Inputs {
  explicit Inputs(LoweredTileProgram p, std::vector<uint32_t> plans = {})
      : program(std::move(p)), plan_addresses(std::move(plans)) {}

  LoweredTileProgram program;
  // One address per exchange step, consumed in step order, including the exchanges covered by a
  // fused run. The count must match exactly.
  std::vector<uint32_t> plan_addresses;
  std::vector<ExchangeComputeRun> runs;
  std::vector<StaticTemplatePlan> templates;
  HostCode host;
  // When this is empty, emit receives a null profile pointer and writes no sampling code.
  std::optional<ProfileCode> profile;
  SymbolTable symbols = runtime_symbols();
  // Address the code is loaded at. In these tests only template subroutine and body addresses
  // depend on it.
  uint32_t base = 0;
};

// Forwards the bundle unchanged, turning the optional profile into a pointer that is null when no
// profile is set.
Result<std::vector<uint8_t>> emit(const Inputs& in) {
  return static_codegen::emit(in.program, in.symbols, in.plan_addresses, in.runs, in.templates, in.host,
                              in.profile ? &*in.profile : nullptr, in.base);
}

// On an emit error, the message becomes a non-fatal failure and an empty vector is returned. The
// caller's word comparison then fails as well, instead of reading an error as bytes.
Words emit_words(const Inputs& in) {
  auto bytes = emit(in);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().to_string();
    return {};
  }
  return words_of(*bytes);
}

// Plan addresses 0x58000, 0x58010, ...
std::vector<uint32_t> plan_addresses(std::size_t count) {
  std::vector<uint32_t> out;
  // Each address is 0x10 past the previous one, so a count of 3 gives 0x58000, 0x58010 and
  // 0x58020.
  for (std::size_t i = 0; i < count; ++i) out.push_back(0x58000 + 0x10 * static_cast<uint32_t>(i));
  return out;
}

}  // namespace

TEST(ControlProgram, IdleTileIsTheJumpToCompletion) {
  // Idle steps write no code, so the whole program is the two-word completion jump.
  Inputs in{program({idle_step(0), idle_step(1)}, 3)};
  auto bytes = emit(in);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // setzi m0, 0x4D600; br m0; little-endian.
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x00, 0xD6, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}));
}

TEST(ControlProgram, RuntimeSymbolsEveryProgramNeeds) {
  // The barrier and the repeat routine are looked up even when nothing calls them.
  for (const std::string name :
       {"tolvane_static_worker_barrier", "tolvane_static_repeat_call", "tolvane_static_complete"}) {
    // Each pass starts from the full table and removes a single name, so the error can only come
    // from that name.
    Inputs in{program({idle_step(0)})};
    in.symbols.erase(name);
    EXPECT_EQ(failure(emit(in)), Error::message("static runtime has no " + name + " symbol")) << name;
  }
  // The barrier is looked up first.
  Inputs in{program({idle_step(0)})};
  in.symbols.erase("tolvane_static_worker_barrier");
  in.symbols.erase("tolvane_static_repeat_call");
  // With both names removed, the name in the message shows that the barrier is looked up before
  // the repeat routine.
  EXPECT_EQ(failure(emit(in)), Error::message("static runtime has no tolvane_static_worker_barrier symbol"));
  // Routines that nothing calls are not needed.
  Inputs lean{program({idle_step(0)})};
  for (const char* name : {"tolvane_static_host_run", "tolvane_static_exchange_compute_run",
                           "tolvane_static_sample_cycle", "tolvane_static_sample_cycle_next", "tolvane_gemm"})
    lean.symbols.erase(name);
  // Still only the jump, so the emitted code does not depend on which unused symbols are present.
  EXPECT_EQ(emit_words(lean), jump_to_complete);
}

TEST(ControlProgram, ActiveAndInactiveExchange) {
  Inputs active{program({active_exchange(0)}), {0x58040}};
  // An active exchange is the sync word, the barrier call with link 7 and the plan call with link
  // 10, placed between the prologue and the jump.
  EXPECT_EQ(emit_words(active), concat({prologue, {sync_word, call(barrier, 7), call(0x58040, 10)}, jump_to_complete}));

  // No prologue and no barrier when the tile takes part in no exchange.
  Inputs inactive{program({inactive_exchange(0)}), {0x58040}};
  EXPECT_EQ(emit_words(inactive), concat({{sync_word, call(0x58040, 10)}, jump_to_complete}));

  // An empty row counts as taking part; one prologue however many exchanges are active.
  Inputs mixed{program({inactive_exchange(0), exchange_step(1, {}), active_exchange(2)}), {0x58000, 0x58010, 0x58020}};
  // The three plan addresses go to steps 0, 1 and 2 in order. The inactive step 0 still gets its
  // sync word and plan call, only without a barrier.
  EXPECT_EQ(emit_words(mixed), concat({prologue,
                                       {sync_word, call(0x58000, 10)},
                                       {sync_word, call(barrier, 7), call(0x58010, 10)},
                                       {sync_word, call(barrier, 7), call(0x58020, 10)},
                                       jump_to_complete}));
}

TEST(ControlProgram, ComputeStepSetsOperandsAndCallsTheKernel) {
  // The first address is loaded into m2 and the two inputs into m3 and m4. Scalar arguments go
  // from m5 upward, and the kernel call follows with link 10.
  const CommandSpec command{"gemm", 0xA0000, {0xA1000, 0xA2000}, {7, 9}};
  Inputs in{program({compute_step(1, command)})};
  const Words step = {setzi(2, 0xA0000), setzi(3, 0xA1000), setzi(4, 0xA2000), setzi(5, 7), setzi(6, 9), call(gemm, 10)};
  EXPECT_EQ(emit_words(in), concat({step, jump_to_complete}));
  // Six words of four bytes each: three address loads, two argument loads and the call.
  EXPECT_EQ(step.size() * 4, 24u);
  // step_code_size predicts those 24 bytes, the one call and the two argument words without
  // emitting anything.
  EXPECT_EQ(static_codegen::step_code_size(in.program, {}),
            (StepCodeSize{.compute = 24, .compute_calls = 1, .compute_argument_words = 2}));

  // Five arguments fill m5..m9; 0xFFFFF is the largest immediate.
  Inputs five{program({compute_step(1, {"gelu", 0xB0000, {0xB1000, 0xB2000}, {1, 2, 3, 4, 0xFFFFF}})})};
  // Since setzi puts its register at bit 20, the immediate has 20 bits and 0xFFFFF is its largest
  // value. One more fails in the failure table below.
  EXPECT_EQ(emit_words(five), concat({{setzi(2, 0xB0000), setzi(3, 0xB1000), setzi(4, 0xB2000), setzi(5, 1),
                                       setzi(6, 2), setzi(7, 3), setzi(8, 4), setzi(9, 0xFFFFF), call(gelu, 10)},
                                      jump_to_complete}));

  // Each step calls its own kernel.
  Inputs kernels{program({compute_step(1, {"gemm"}), compute_step(1, {"gelu"}), compute_step(1, {"gemm"})})};
  Words calls;
  // A call word is recognised by its top byte 0x18, which the call encoder sets and its link and
  // target fields never reach. Setzi words have 0x19 there and are skipped.
  for (uint32_t word : emit_words(kernels))
    if ((word & 0xFF000000) == 0x18000000) calls.push_back(word);
  // The kernel is resolved for each step, not once for the whole program.
  EXPECT_EQ(calls, (Words{call(gemm, 10), call(gelu, 10), call(gemm, 10)}));
}

TEST(ControlProgram, ComputeStepFailures) {
  struct Case {
    std::string name;
    CommandSpec command;
    Error expected;
  };
  // These cases fix the order of the checks. The input count is tested before the kernel symbol is
  // looked up, so softmax with three inputs reports the count, and the missing tolvane_softmax
  // symbol surfaces only with two inputs. Six scalar arguments exceed m5 to m9, and a value or
  // address of 0x100000 overflows the setzi immediate.
  const Case cases[] = {
      {"three inputs", {"gemm", 0xA0000, {1, 2, 3}, {}},
       Error::message("kernel gemm on tile 5 has 3 inputs; the current ABI requires two")},
      {"one input", {"gelu", 0xA0000, {1}, {}},
       Error::message("kernel gelu on tile 5 has 1 inputs; the current ABI requires two")},
      {"inputs checked before the kernel symbol", {"softmax", 0xA0000, {1, 2, 3}, {}},
       Error::message("kernel softmax on tile 5 has 3 inputs; the current ABI requires two")},
      {"unknown kernel", {"softmax", 0xA0000, {1, 2}, {}},
       Error::message("static runtime has no tolvane_softmax symbol")},
      {"six arguments", {"gemm", 0xA0000, {1, 2}, {1, 2, 3, 4, 5, 6}},
       Error::message("kernel scalar arguments exceed the register ABI")},
      {"argument too wide", {"gemm", 0xA0000, {1, 2}, {0x100000}}, Error(ExchangeError::schedule("setzi operand"))},
      {"address too wide", {"gemm", 0x100000, {1, 2}, {}}, Error(ExchangeError::schedule("setzi operand"))},
  };
  for (const Case& c : cases) {
    // Passing tile 5 lets the count messages name it.
    Inputs in{program({compute_step(1, c.command)}, 5)};
    EXPECT_EQ(failure(emit(in)), c.expected) << c.name;
  }
}

TEST(ControlProgram, SamplingPoints) {
  Inputs in{program({active_exchange(0)}), {0x58040}};
  // The sampling base 0x60000 is loaded into m2 for the first sample, right after the prologue.
  // The sync flag adds a sample_next between the sync word and the barrier, and the after-step
  // flag adds one after the step's code.
  in.profile = ProfileCode{0x60000, {true}, {true}, std::nullopt};
  EXPECT_EQ(emit_words(in), concat({prologue,
                                    {setzi(2, 0x60000), call(sample, 10)},
                                    {sync_word, call(sample_next, 10), call(barrier, 7), call(0x58040, 10)},
                                    {call(sample_next, 10)},
                                    jump_to_complete}));

  // Flags off: only the initial sample; aggregate end: one more sample after the steps.
  in.profile = ProfileCode{0x60000, {false}, {false}, 0x60004};
  // The end address is loaded into m2 and sampled with the first-sample routine after the last
  // step, not with sample_next.
  EXPECT_EQ(emit_words(in), concat({prologue,
                                    {setzi(2, 0x60000), call(sample, 10)},
                                    {sync_word, call(barrier, 7), call(0x58040, 10)},
                                    {setzi(2, 0x60004), call(sample, 10)},
                                    jump_to_complete}));

  // An idle step writes no code but can still be followed by a sample.
  Inputs idle{program({inactive_exchange(0), idle_step(1)}), {0x58040}};
  // Only step 1's after-step flag is set. Since the idle step writes nothing, its sample_next
  // directly follows step 0's plan call, and there is no prologue because no exchange is active.
  idle.profile = ProfileCode{0x60000, {false, false}, {false, true}, std::nullopt};
  EXPECT_EQ(emit_words(idle), concat({{setzi(2, 0x60000), call(sample, 10)},
                                      {sync_word, call(0x58040, 10)},
                                      {call(sample_next, 10)},
                                      jump_to_complete}));
}

TEST(ControlProgram, ProfileNeedsOneFlagPerStep) {
  const std::string message = "profile boundary count differs from tile step count";
  Inputs in{program({active_exchange(0), idle_step(1)}), {0x58040}};
  // There are two steps, so each flag vector needs exactly two entries. Here the sync flags have
  // one too many.
  in.profile = ProfileCode{0x60000, {false, false, false}, {false, false}, std::nullopt};
  EXPECT_EQ(failure(emit(in)), Error::message(message));
  // Here the after-step flags have one too few, and this fails with the same message.
  in.profile = ProfileCode{0x60000, {false, false}, {false}, std::nullopt};
  EXPECT_EQ(failure(emit(in)), Error::message(message));
  in.profile = ProfileCode{0x60000, {false, false}, {false, false}, std::nullopt};
  EXPECT_TRUE(emit(in));
}

TEST(ControlProgram, HostPhaseRuns) {
  // Phase address, whether the phase is active, and the descriptor table that an active run reads.
  const auto phase = [](uint32_t address, bool active, std::optional<uint32_t> table = std::nullopt) {
    return HostPhaseCall{address, active, table};
  };
  Inputs in{program({})};
  // Consecutive phases with the same activity form one run. Two active phases followed by two
  // inactive ones give two runs, each loading count 2 into m2.
  in.host.inputs = {phase(0x52000, true, 0x53000), phase(0x52010, true), phase(0x52020, false),
                    phase(0x52030, false)};
  in.host.run_state = 0x53400;
  // An active run loads its count, its first phase's table and the run state, then calls host_run
  // with link 9. An inactive run loads its count and its first phase's address, then calls
  // repeat_call.
  EXPECT_EQ(emit_words(in), concat({{setzi(2, 2), setzi(3, 0x53000), setzi(4, 0x53400), call(host_run, 9)},
                                    {setzi(2, 2), setzi(3, 0x52020), call(repeat_call, 9)},
                                    jump_to_complete}));

  // Every change of activity starts a new run; each active run reads its own first phase's table.
  in.host.inputs = {phase(0x52000, false), phase(0x52010, true, 0x53000), phase(0x52020, false),
                    phase(0x52030, true, 0x53040)};
  // Alternating activity gives four runs of count 1, each read from its own first phase.
  EXPECT_EQ(emit_words(in), concat({{setzi(2, 1), setzi(3, 0x52000), call(repeat_call, 9)},
                                    {setzi(2, 1), setzi(3, 0x53000), setzi(4, 0x53400), call(host_run, 9)},
                                    {setzi(2, 1), setzi(3, 0x52020), call(repeat_call, 9)},
                                    {setzi(2, 1), setzi(3, 0x53040), setzi(4, 0x53400), call(host_run, 9)},
                                    jump_to_complete}));

  // Only the table of a run's first phase is read.
  in.host.inputs = {phase(0x52000, true), phase(0x52010, true, 0x53000)};
  // The second phase's table does not help, because the run starts at 0x52000, which has none.
  EXPECT_EQ(failure(emit(in)), Error::message("active host run has no descriptor table"));
  in.host.inputs = {};
  in.host.outputs = {phase(0x52000, false), phase(0x52010, true)};
  // Outputs are grouped the same way. The inactive phase forms its own run, and the active run
  // that follows starts at 0x52010, which has no table.
  EXPECT_EQ(failure(emit(in)), Error::message("active host run has no descriptor table"));

  // Inactive phases alone need no host-run routine.
  in.host.outputs = {phase(0x52000, false)};
  // host_run is looked up only when some run is active, so removing it is harmless until an active
  // output run is added.
  in.symbols.erase("tolvane_static_host_run");
  EXPECT_EQ(emit_words(in), concat({{setzi(2, 1), setzi(3, 0x52000), call(repeat_call, 9)}, jump_to_complete}));
  in.host.outputs = {phase(0x52000, true, 0x53000)};
  EXPECT_EQ(failure(emit(in)), Error::message("static runtime has no tolvane_static_host_run symbol"));
}

TEST(ControlProgram, LayoutOrder) {
  Inputs in{program({active_exchange(0), compute_step(1), inactive_exchange(2), idle_step(3)}), {0x58000, 0x58010}};
  in.host.inputs = {{0x52000, false, std::nullopt}};
  in.host.outputs = {{0x52100, true, 0x53000}};
  in.host.run_state = 0x53400;
  // A sync flag on a compute step is not used.
  in.profile = ProfileCode{0x60000, {true, true, false, false}, {false, true, false, false}, 0x60010};
  EXPECT_EQ(emit_words(in),
            concat({
                {setzi(2, 1), setzi(3, 0x52000), call(repeat_call, 9)},  // host inputs
                prologue,
                {setzi(2, 0x60000), call(sample, 10)},  // first sample
                {sync_word, call(sample_next, 10), call(barrier, 7), call(0x58000, 10)},
                {setzi(2, 0xA0000), setzi(3, 0xA1000), setzi(4, 0xA2000), call(gemm, 10), call(sample_next, 10)},
                {sync_word, call(0x58010, 10)},
                {setzi(2, 0x60010), call(sample, 10)},  // aggregate end
                {setzi(2, 1), setzi(3, 0x53000), setzi(4, 0x53400), call(host_run, 9)},  // host outputs
                jump_to_complete,
            }));
}

TEST(ControlProgram, PlanAddressCount) {
  std::vector<LoweredTileStep> steps;
  // Even steps are active and odd steps inactive, giving eleven exchange steps that need exactly
  // eleven plan addresses. Too many and too few fail with different messages.
  for (uint64_t k = 0; k < 11; ++k) steps.push_back(k % 2 ? inactive_exchange(k) : active_exchange(k));
  Inputs in{program(steps)};
  in.plan_addresses = plan_addresses(11);
  EXPECT_TRUE(emit(in));
  in.plan_addresses = plan_addresses(12);
  EXPECT_EQ(failure(emit(in)), Error::message("unused exchange plan address"));
  in.plan_addresses = plan_addresses(10);
  EXPECT_EQ(failure(emit(in)), Error::message("missing exchange plan address"));
  // A plan the call cannot reach.
  in.plan_addresses = {0x200000};
  in.program = program({active_exchange(0)});
  EXPECT_EQ(failure(emit(in)), Error(ExchangeError::schedule("call operand")));
}

TEST(ControlProgram, ExchangeComputeRunCall) {
  // The run starts at step 0 with two pairs, covering steps 0 to 3. Step 4 is written normally and
  // takes the third plan address, 0x58020.
  Inputs in{program({inactive_exchange(0), compute_step(1), active_exchange(2), compute_step(3), active_exchange(4)}),
            {0x58000, 0x58010, 0x58020}};
  in.runs = {ExchangeComputeRun{0, 2, 0x5A004, {0x58000, 0x58011}}};
  // The run is seven words: the pair count in m2, the run address in m3, step 1's three kernel
  // addresses in m4 to m6, the kernel's own address in m7, then the run routine with link 9. No
  // plan or kernel calls are written for the covered steps.
  EXPECT_EQ(emit_words(in), concat({prologue,
                                    {setzi(2, 2), setzi(3, 0x5A004), setzi(4, 0xA0000), setzi(5, 0xA1000),
                                     setzi(6, 0xA2000), setzi(7, gemm), call(run_routine, 9)},
                                    {sync_word, call(barrier, 7), call(0x58020, 10)},
                                    jump_to_complete}));
  // Only step 4 counts as exchange code, 12 bytes. The run is 28 bytes and counts its two compute
  // steps as fused calls.
  EXPECT_EQ(static_codegen::step_code_size(in.program, in.runs),
            (StepCodeSize{.exchange = 12, .fused_run = 28, .fused_compute_calls = 2}));
}

TEST(ControlProgram, ExchangeComputeRunFailures) {
  const LoweredTileProgram pairs =
      program({active_exchange(0), compute_step(1), active_exchange(2), compute_step(3)}, 4);
  Inputs in{pairs, {0x58000, 0x58010}};
  // A pair count of 2^32 does not fit in 32 bits, so the integer conversion error is reported even
  // though the program holds only two pairs.
  in.runs = {ExchangeComputeRun{0, std::size_t{1} << 32, 0x5A000, {}}};
  EXPECT_EQ(failure(emit(in)), Error::integer_conversion());

  // The kernel operands come from the step after the run's start: it must be a two-input compute step.
  in.runs = {ExchangeComputeRun{0, 2, 0x5A000, {}}};
  // Step 1 is idle, so the run's first pair has no compute step.
  in.program = program({active_exchange(0), idle_step(1), active_exchange(2), compute_step(3)});
  EXPECT_EQ(failure(emit(in)), Error::message("exchange-compute run does not start with an exchange and a compute step"));
  // A one-step program has no step after the run's start at all.
  in.program = program({active_exchange(0)});
  in.plan_addresses = {0x58000};
  EXPECT_EQ(failure(emit(in)), Error::message("exchange-compute run does not start with an exchange and a compute step"));
  // A one-input compute step is rejected with the usual kernel ABI message, naming tile 4.
  in.program = program({active_exchange(0), compute_step(1, {"gemm", 0xA0000, {0xA1000}, {}}), active_exchange(2),
                        compute_step(3, {"gemm", 0xA0000, {0xA1000}, {}})},
                       4);
  in.plan_addresses = {0x58000, 0x58010};
  EXPECT_EQ(failure(emit(in)), Error::message("kernel gemm on tile 4 has 1 inputs; the current ABI requires two"));

  // The run routine and the kernel must be linked.
  in.program = pairs;
  // Restores the two-pair program, then removes the run routine and the kernel symbol in turn.
  in.symbols.erase("tolvane_static_exchange_compute_run");
  EXPECT_EQ(failure(emit(in)), Error::message("static runtime has no tolvane_static_exchange_compute_run symbol"));
  in.symbols = runtime_symbols();
  in.symbols.erase("tolvane_gemm");
  EXPECT_EQ(failure(emit(in)), Error::message("static runtime has no tolvane_gemm symbol"));
}

TEST(StepCodeSize, MatchesTheWrittenSteps) {
  Inputs in{program({active_exchange(0), inactive_exchange(0), compute_step(1, {"gemm", 0xA0000, {1, 2}, {3, 4, 5}}),
                     idle_step(2), compute_step(3)}),
            {0x58000, 0x58010}};
  // Exchange code is 12 bytes for the active step and 8 for the inactive one. The gemm step with
  // three arguments is three address loads, three argument loads and the call, 28 bytes.
  // compute_step(3), with no arguments, is four words, 16 bytes.
  const StepCodeSize size = static_codegen::step_code_size(in.program, {});
  EXPECT_EQ(size, (StepCodeSize{.exchange = 12 + 8,
                                .compute = 4 * (3 + 4) + 4 * 4,
                                .compute_calls = 2,
                                .compute_argument_words = 3}));
  // The program is the prologue, those step bytes and the jump.
  auto bytes = emit(in);
  ASSERT_TRUE(bytes);
  // 16 bytes of prologue, the step bytes, then the 8-byte jump, so the size predicts the emitted
  // length exactly.
  EXPECT_EQ(bytes->size(), 16 + size.exchange + size.compute + 8);

  // An empty program counts zero in every field.
  EXPECT_EQ(static_codegen::step_code_size(program({}), {}), StepCodeSize{});
}

TEST(StepCodeSize, RunsCountTheirPairsAsOneCall) {
  const LoweredTileProgram p = program({active_exchange(0), compute_step(1), active_exchange(2), compute_step(3),
                                        active_exchange(4), compute_step(5), inactive_exchange(6), compute_step(7)});
  const std::vector<ExchangeComputeRun> runs = {{0, 3, 0x5A000, {}}};
  // Three pairs from step 0 cover steps 0 to 5, leaving an 8-byte inactive exchange and a 16-byte
  // compute step with one call. The run is 28 bytes for three pairs just as for two, and it counts
  // three fused calls.
  EXPECT_EQ(static_codegen::step_code_size(p, runs),
            (StepCodeSize{.exchange = 8, .compute = 16, .compute_calls = 1, .fused_run = 28, .fused_compute_calls = 3}));
}

TEST(StepPhase, OfEachStepKind) {
  // Each kind of step reports the phase number it was built with.
  EXPECT_EQ(static_codegen::step_phase(active_exchange(4)), 4u);
  EXPECT_EQ(static_codegen::step_phase(compute_step(7)), 7u);
  EXPECT_EQ(static_codegen::step_phase(idle_step(9)), 9u);
}

namespace {

// Conditional branch with the same layout as call: opcode 0x13 and the tested register at bit 20.
constexpr uint32_t brz(uint32_t reg, uint32_t target) { return 0x13000000u | reg << 20 | target >> 2; }

// Two instances of one exchange phase and one idle compute phase, then a last exchange: steps
// E0 I1 | E2 I3 | E4, every exchange active.
Inputs two_instance_template() {
  // Steps 0 and 1 form instance 0, and steps 2 and 3 instance 1. Step 4 lies outside the template
  // and is written directly with the third plan address.
  Inputs in{program({active_exchange(0), idle_step(1), active_exchange(2), idle_step(3), active_exchange(4)}),
            {0x58000, 0x58010, 0x58020}};
  StaticTemplatePlan plan;
  plan.name = "layer";
  plan.instance_steps = {{0, 2}, {2, 4}};
  plan.record_addresses = {0x61000, 0x61004};
  // Each instance's record is a single word, its plan address, stored at the matching record
  // address.
  plan.records = {{StaticTemplateRecordWord::word(0x58000)}, {StaticTemplateRecordWord::word(0x58010)}};
  plan.steps = {{StaticTemplateStep::Exchange{std::nullopt, false, true, false}}, {StaticTemplateStep::Idle{}}};
  in.templates = {plan};
  return in;
}

// A template exchange subroutine placed at word `first` of code at `base`.
Words exchange_subroutine(uint32_t base, uint32_t first, uint32_t flag_word, uint32_t advance_word) {
  // Eleven words. brz(0, at + 32) jumps to word 8 when m0 is zero, skipping the barrier call at
  // word 7, and word 8 loads into m10 the address of word 10, at + 40. Only the flag and advance
  // words differ between subroutines.
  const uint32_t at = base + 4 * first;
  return {0x01B2F000, 0x0128F000, flag_word, advance_word, 0x4FB2F000, sync_word,
          brz(0, at + 32), call(barrier, 7), setzi(10, at + 40), 0x43800000, 0x43900000};
}

}  // namespace

TEST(ControlProgram, TemplateLayout) {
  for (const uint32_t base : {0u, 0x60000u}) {
    Inputs in = two_instance_template();
    in.base = base;
    // 13 words of straight-line code, the subroutines at words 13, 24 and 35, the body at word 46.
    const uint32_t body = base + 4 * 46;
    // The thirteen words are the prologue (4), two record loads with body calls (4), step 4's
    // exchange (3) and the jump (2). The flag word 0x19000000 is setzi(0, 0), which leaves m0 zero
    // for the brz, while 0x19000001 is setzi(0, 1). The body's fourth word calls the subroutine at
    // word 24.
    const Words expected = concat({
        prologue,
        {setzi(2, 0x61000), call(body, 9), setzi(2, 0x61004), call(body, 9)},
        {sync_word, call(barrier, 7), call(0x58020, 10)},
        jump_to_complete,
        exchange_subroutine(base, 13, 0x19000000, 0x22220004),  // never active
        exchange_subroutine(base, 24, 0x19000001, 0x22220004),  // always active
        exchange_subroutine(base, 35, 0x0120F001, 0x22220008),  // activity from the record
        {0x22BBFFF0, 0x4FB2F000, 0x4FB9F001, call(base + 4 * 24, 9), 0x01B9F001, 0x22BB0010, 0x43900000},
    });
    EXPECT_EQ(emit_words(in), expected) << base;
  }
}

TEST(ControlProgram, EachTemplateCallReachesItsOwnBody) {
  // Steps 0 and 1 are the idle instances and steps 2 and 3 the exchange instances, with one plan
  // address for each exchange.
  Inputs in{program({idle_step(0), idle_step(1), active_exchange(2), active_exchange(3)}), {0x58000, 0x58010}};
  StaticTemplatePlan idle;
  idle.name = "idle";
  idle.instance_steps = {{0, 1}, {1, 2}};
  // Both idle instances share record address 0x4C000 and have empty records.
  idle.record_addresses = {0x4C000, 0x4C000};
  idle.records = {{}, {}};
  idle.steps = {{StaticTemplateStep::Idle{}}};
  StaticTemplatePlan exchange;
  exchange.name = "exchange";
  exchange.instance_steps = {{2, 3}, {3, 4}};
  exchange.record_addresses = {0x61000, 0x61004};
  exchange.records = {{StaticTemplateRecordWord::word(0x58000)}, {StaticTemplateRecordWord::word(0x58010)}};
  exchange.steps = {{StaticTemplateStep::Exchange{std::nullopt, false, true, false}}};
  in.templates = {idle, exchange};
  // 14 words of straight-line code, three subroutines of 11 words, the bodies at words 47 and 53.
  const Words words = emit_words(in);
  // 14 straight-line words, 33 subroutine words, 6 words for the idle body (47 to 52) and 7 for
  // the exchange body (53 to 59) make 60.
  ASSERT_EQ(words.size(), 60u);
  // Record loads and body calls follow the template order, and each template's calls target its
  // own body: 4 * 47 and 4 * 53 at base 0.
  EXPECT_EQ(Words(words.begin(), words.begin() + 14),
            concat({prologue,
                    {setzi(2, 0x4C000), call(4 * 47, 9), setzi(2, 0x4C000), call(4 * 47, 9)},
                    {setzi(2, 0x61000), call(4 * 53, 9), setzi(2, 0x61004), call(4 * 53, 9)},
                    jump_to_complete}));
  EXPECT_EQ(words[47], 0x22BBFFF0u);
  EXPECT_EQ(words[53], 0x22BBFFF0u);
  // Word 56 is the exchange body's fourth word, as word 49 is in the one-template layout.
  EXPECT_EQ(words[56], call(4 * 25, 9));  // the always-active subroutine
}

TEST(ControlProgram, BaseChangesOnlyAddressWords) {
  Inputs in = two_instance_template();
  const Words at_zero = emit_words(in);
  in.base = 0x60000;
  const Words moved = emit_words(in);
  ASSERT_EQ(moved.size(), at_zero.size());
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < moved.size(); ++i)
    if (moved[i] != at_zero[i]) differing.push_back(i);
  // The two body calls, each subroutine's skip of the barrier and return address, the body's call of
  // the always-active subroutine.
  EXPECT_EQ(differing, (std::vector<std::size_t>{5, 7, 19, 21, 30, 32, 41, 43, 49}));
}

TEST(ControlProgram, TemplateProgramRuns) {
  // Instance 0 takes part in its exchange and writes 0xA0000, instance 1 does not and writes 0xA4000.
  Inputs in{program({active_exchange(0), compute_step(1, {"gemm", 0xA0000}), inactive_exchange(2),
                     compute_step(3, {"gemm", 0xA4000})}),
            {0x58000, 0x58010}};
  StaticTemplatePlan plan;
  plan.name = "layer";
  plan.instance_steps = {{0, 2}, {2, 4}};
  plan.record_addresses = {0x61000, 0x6100C};
  // Each record is three words: the plan address, an activity word of 1 or 0, and the address the
  // kernel writes. The records are stored 12 bytes apart, at 0x61000 and 0x6100C.
  plan.records = {{StaticTemplateRecordWord::word(0x58000), StaticTemplateRecordWord::word(1),
                   StaticTemplateRecordWord::word(0xA0000)},
                  {StaticTemplateRecordWord::word(0x58010), StaticTemplateRecordWord::word(0),
                   StaticTemplateRecordWord::word(0xA4000)}};
  // The compute step takes its first address from the record and keeps 0xA1000 and 0xA2000 fixed,
  // as the register checks below confirm.
  plan.steps = {{StaticTemplateStep::Exchange{std::nullopt, false, true, true}},
                {StaticTemplateStep::Compute{"gemm", {0xA0000, 0xA1000, 0xA2000}, {true, false, false}, false, false}}};
  in.templates = {plan};
  in.base = 0x62000;
  const Words words = emit_words(in);

  TileMachine machine;
  machine.load(in.base, words);
  // Lays the two records out exactly where the record addresses point.
  machine.load(0x61000, {0x58000, 1, 0xA0000, 0x58010, 0, 0xA4000});
  // A marker checked after the run, to show that the template calls leave m11 unchanged.
  machine.reg[11] = 0x70000;
  // Calls to registered external addresses are reported as events carrying kind, address and
  // registers.
  machine.external(barrier, TileMachine::ExternalKind::Barrier);
  machine.external(0x58000, TileMachine::ExternalKind::Plan);
  machine.external(0x58010, TileMachine::ExternalKind::Plan);
  machine.external(gemm, TileMachine::ExternalKind::Kernel, "gemm");
  // Past the prologue, whose special-register writes the interpreter does not model.
  ASSERT_EQ(Words(words.begin(), words.begin() + 4), prologue);
  // Starts after the four prologue words (16 bytes) and runs until control reaches the completion
  // routine. A returned fault fails the test.
  const auto fault = machine.run(in.base + 16, complete);
  ASSERT_FALSE(fault) << *fault;

  using Kind = TileMachine::ExternalKind;
  std::vector<std::pair<Kind, uint32_t>> reached;
  for (const auto& event : machine.events) reached.emplace_back(event.kind, event.address);
  // Only instance 0, whose activity word is 1, reaches the barrier. Both instances call their plan
  // and gemm.
  EXPECT_EQ(reached, (std::vector<std::pair<Kind, uint32_t>>{
                         {Kind::Barrier, barrier}, {Kind::Plan, 0x58000}, {Kind::Kernel, gemm}, {Kind::Plan, 0x58010},
                         {Kind::Kernel, gemm}}));
  ASSERT_EQ(machine.events.size(), 5u);
  // Event 2 is instance 0's gemm and event 4 is instance 1's. m2 holds each record's third word,
  // and m3 and m4 hold the template's fixed inputs.
  EXPECT_EQ(machine.events[2].regs[2], 0xA0000u);
  EXPECT_EQ(machine.events[4].regs[2], 0xA4000u);
  EXPECT_EQ(machine.events[4].regs[3], 0xA1000u);
  EXPECT_EQ(machine.events[4].regs[4], 0xA2000u);
  // One sync per exchange instance, whether active or not.
  EXPECT_EQ(machine.syncs, 2u);
  EXPECT_EQ(machine.reg[11], 0x70000u);
}

TEST(ControlProgram, TemplateFailures) {
  Inputs in = two_instance_template();
  in.profile = ProfileCode{0x60000, {false, false, false, false, false}, {false, false, false, false, false},
                           std::nullopt};
  // Five flags per vector match the five steps, so the template check is what fails.
  EXPECT_EQ(failure(emit(in)), Error::message("profiled code cannot use static templates"));
  // The flag count is checked first.
  in.profile->after_step.pop_back();
  EXPECT_EQ(failure(emit(in)), Error::message("profile boundary count differs from tile step count"));

  // The subroutines after the program's 13 words would lie past the 32-bit range.
  in.profile.reset();
  // 0xFFFFFFF0 + 4 * 13 passes 2^32, so the subroutines cannot be placed.
  in.base = 0xFFFFFFF0;
  EXPECT_EQ(failure(emit(in)), Error::message("generated code address overflow"));
  // Within range but beyond what a setzi can load: the subroutine's encoder failure is passed on.
  in.base = 0xFFFC0;
  // The first subroutine starts at 0xFFFC0 + 52 = 0xFFFF4. Its m10 load of 0xFFFF4 + 40 = 0x10001C
  // exceeds 0xFFFFF.
  EXPECT_EQ(failure(emit(in)), Error(ExchangeError::schedule("setzi operand")));

  // A record address too wide for its setzi.
  in = two_instance_template();
  // The second instance's record load is a setzi of 0x100000, one past the immediate's limit.
  in.templates[0].record_addresses[1] = 0x100000;
  EXPECT_EQ(failure(emit(in)), Error(ExchangeError::schedule("setzi operand")));
}

TEST(ControlProgram, SameWordsAtEveryBaseWithoutTemplates) {
  Inputs in{program({active_exchange(0), compute_step(1), inactive_exchange(2)}), {0x58000, 0x58010}};
  in.host.inputs = {{0x52000, true, 0x53000}};
  const Words at_zero = emit_words(in);
  in.base = 0x60000;
  // Without templates, no word depends on the base.
  EXPECT_EQ(emit_words(in), at_zero);
}

namespace {

// The program generated with the inputs' symbols, then bound to `other`.
Result<Words> rebound(const Inputs& in, const SymbolTable& other) {
  // Host phases are grouped into runs first. The code is generated against the inputs' symbols,
  // then rebind re-resolves its symbol words against other, and an error from either step is
  // returned through IPU_TRY.
  const HostRuns runs{static_codegen::host_phase_runs(in.host.inputs), static_codegen::host_phase_runs(in.host.outputs),
                      in.host.run_state};
  TileCode code = IPU_TRY(static_codegen::generate(in.program, in.symbols, in.plan_addresses, in.runs, in.templates,
                                                   runs, in.profile ? &*in.profile : nullptr, in.base));
  IPU_TRY(code.rebind(other));
  return code.words;
}

// The runtime symbols and kernels 0x10000 higher, as a link at another image base places them.
SymbolTable moved_symbols() {
  SymbolTable moved = runtime_symbols();
  // Shifts every address, kernels included, by 0x10000, which keeps them aligned and within reach.
  for (auto& [name, address] : moved) address += 0x10000;
  return moved;
}

}  // namespace

// Bound to another image, a program has that image's addresses in every word that holds a symbol's
// address, and nothing else changes.
TEST(ControlProgram, ReboundProgramTakesTheOtherImagesAddresses) {
  constexpr uint32_t moved = 0x10000;
  Inputs sampled{program({active_exchange(0), compute_step(1), inactive_exchange(2)}), {0x58000, 0x58010}};
  sampled.host.inputs = {{0x52000, false, std::nullopt}, {0x52010, true, 0x53000}};
  sampled.host.outputs = {{0x52100, true, 0x53040}};
  sampled.host.run_state = 0x53400;
  sampled.profile = ProfileCode{0x60000, {true, false, false}, {false, true, false}, 0x60010};
  // Words that hold symbol addresses move by 0x10000: calls to runtime routines and kernels, and
  // the completion jump's setzi. Plan, phase, table, run state and sampling addresses are not
  // symbols and stay where they are.
  auto words = rebound(sampled, moved_symbols());
  ASSERT_TRUE(words) << words.error().debug_string();
  EXPECT_EQ(*words, concat({
                        {setzi(2, 1), setzi(3, 0x52000), call(repeat_call + moved, 9)},
                        {setzi(2, 1), setzi(3, 0x53000), setzi(4, 0x53400), call(host_run + moved, 9)},
                        prologue,
                        {setzi(2, 0x60000), call(sample + moved, 10)},
                        {sync_word, call(sample_next + moved, 10), call(barrier + moved, 7), call(0x58000, 10)},
                        {setzi(2, 0xA0000), setzi(3, 0xA1000), setzi(4, 0xA2000), call(gemm + moved, 10),
                         call(sample_next + moved, 10)},
                        {sync_word, call(0x58010, 10)},
                        {setzi(2, 0x60010), call(sample + moved, 10)},
                        {setzi(2, 1), setzi(3, 0x53040), setzi(4, 0x53400), call(host_run + moved, 9)},
                        {setzi(0, complete + moved), 0x43000000},
                    }));

  // A run loads its kernel's address into m7.
  Inputs run{program({inactive_exchange(0), compute_step(1), active_exchange(2), compute_step(3, {"gelu"})}),
             {0x58000, 0x58010}};
  // One pair from step 0 covers steps 0 and 1. Step 2 takes the second plan address, 0x58010, and
  // step 3 calls gelu directly.
  run.runs = {ExchangeComputeRun{0, 1, 0x5A004, {0x58000}}};
  words = rebound(run, moved_symbols());
  ASSERT_TRUE(words) << words.error().debug_string();
  // The run's m7 is a setzi of gemm's address, so it moves with the symbols just as the call
  // targets do.
  EXPECT_EQ(*words, concat({prologue,
                            {setzi(2, 1), setzi(3, 0x5A004), setzi(4, 0xA0000), setzi(5, 0xA1000), setzi(6, 0xA2000),
                             setzi(7, gemm + moved), call(run_routine + moved, 9)},
                            {sync_word, call(barrier + moved, 7), call(0x58010, 10)},
                            {setzi(2, 0xA0000), setzi(3, 0xA1000), setzi(4, 0xA2000), call(gelu + moved, 10)},
                            {setzi(0, complete + moved), 0x43000000}}));
}

// Binding fails as generating with the other image would: at the first lookup or address word, in
// the order of writing, that the other image refuses.
TEST(ControlProgram, ReboundProgramFailsWhereGeneratingWould) {
  struct Case {
    std::string name;
    LoweredTileProgram program;
    std::vector<std::string> missing;
    std::vector<std::pair<std::string, uint32_t>> moved;
    Error expected;
  };
  const Error call_operand(ExchangeError::schedule("call operand"));
  // The barrier is looked up first, and routines are looked up even when nothing calls them.
  // Otherwise lookups and call encodings fail in writing order: an unreachable gemm call fails
  // before the later completion lookup, and a missing gemm before the later gelu call. A
  // misaligned barrier and an unreachable kernel fail as call operands, and a completion address
  // of 0x100000 fails its setzi.
  const Case cases[] = {
      {"a missing kernel", program({compute_step(1, {"gelu"})}), {"tolvane_gelu"}, {},
       Error::message("static runtime has no tolvane_gelu symbol")},
      {"the barrier is looked up before anything else", program({compute_step(1)}),
       {"tolvane_gemm", "tolvane_static_worker_barrier"}, {},
       Error::message("static runtime has no tolvane_static_worker_barrier symbol")},
      {"unused routines are looked up all the same", program({idle_step(1)}), {"tolvane_static_repeat_call"}, {},
       Error::message("static runtime has no tolvane_static_repeat_call symbol")},
      {"a call beyond reach", program({compute_step(1)}), {}, {{"tolvane_gemm", 0x200000}}, call_operand},
      {"a misaligned call", program({active_exchange(0)}), {}, {{"tolvane_static_worker_barrier", 0x4D002}},
       call_operand},
      {"a call fails before a later lookup", program({compute_step(1)}), {"tolvane_static_complete"},
       {{"tolvane_gemm", 0x200000}}, call_operand},
      {"a lookup fails before a later call", program({compute_step(1), compute_step(2, {"gelu"})}),
       {"tolvane_gemm"}, {{"tolvane_gelu", 0x200000}}, Error::message("static runtime has no tolvane_gemm symbol")},
      {"the completion jump's setzi", program({idle_step(1)}), {}, {{"tolvane_static_complete", 0x100000}},
       Error(ExchangeError::schedule("setzi operand"))},
  };
  for (const Case& c : cases) {
    const auto exchanges = std::ranges::count_if(
        c.program.steps, [](const LoweredTileStep& step) { return step.as_exchange() != nullptr; });
    // One plan address per exchange step, all 0x58000, since only the count matters here.
    Inputs in{c.program, std::vector<uint32_t>(static_cast<std::size_t>(exchanges), 0x58000)};
    SymbolTable other = runtime_symbols();
    // Each case starts from the generation table, then removes or overwrites the case's names to
    // build the other image's table.
    for (const std::string& name : c.missing) other.erase(name);
    for (const auto& [name, address] : c.moved) other[name] = address;
    EXPECT_EQ(failure(rebound(in, other)), c.expected) << c.name;
  }
}

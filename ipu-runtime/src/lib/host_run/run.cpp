// The device run: options from the environment, then open, boot, load, one host call, the completion
// handshake and the output image.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/text.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/session.hpp"
#include "ipu_driver/wyrand.hpp"
#include "ipu_runtime/host_run.hpp"
#include "lib/host_run/completion.hpp"

namespace ipu_runtime {

using ipu_common::log::display_field;
using ipu_common::log::field;
using ipu_common::log::Level;
using ipu_driver::Device;
using ipu_driver::DriverError;
using ipu_package::Application;
using ipu_package::HostCall;
using ipu_package::HostSlice;

namespace {

// Log target for this file's events.
constexpr std::string_view target = "ipu_runtime";

// One value for a seed nobody gave: a generator for the whole process, seeded once from the system.
uint64_t draw_seed() {
  // A function-local static is initialised once, and C++ makes that initialisation thread-safe;
  // the two 32-bit draws are joined into one 64-bit seed.
  static ipu_driver::WyRand generator = [] {
    std::random_device device;
    return ipu_driver::WyRand(static_cast<uint64_t>(device()) << 32 | device());
  }();
  // Every call advances the shared generator, so later runs in the same process get new seeds.
  return generator.next();
}

// The furthest end of a slice list in its image, 0 for none.
Result<uint64_t> slices_end(const std::vector<HostSlice>& slices, std::string_view overflow) {
  // For example, slices {offset 0, size 16} and {offset 32, size 8} give 40.
  uint64_t end = 0;
  for (const HostSlice& slice : slices)
    end = std::max(end, IPU_TRY_MAP(ipu_common::checked_add<uint64_t>(slice.file_offset, slice.size, overflow),
                                    Error::message));
  return end;
}

// A host-session failure with both summaries, the supervisor states read first.
Error session_failure(std::string head, const DriverError& error, Device& device, const Application& application) {
  std::string states = host_run::supervisor_state_summary(device, application);
  std::string sources = host_run::host_source_summary(device, application);
  return Error::message(fmt::format("{}{}; supervisor states: {}; device outputs: {}", head, error.to_string(), states,
                                    sources));
}

}  // namespace

// Accepts decimal or "0x"-prefixed hex with an optional plus sign: "0x1F" gives 31 and "+12" gives
// 12, while "0x" and "+" are both refused.
Result<uint64_t> parse_environment_number(std::string_view name, std::string_view value) {
  // Checked first, so that the quoted value in every later message is valid text.
  if (!ipu_common::valid_utf8(value)) return fail(fmt::format("{} is not valid UTF-8", name));
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("invalid {} value {}: {}", name, ipu_common::debug_string(value), why));
  };
  std::string_view digits = value;
  uint64_t base = 10;
  // Only a lowercase "0x" counts as a prefix; "0X10" fails at the X as an invalid digit.
  if (digits.starts_with("0x")) {
    digits.remove_prefix(2);
    base = 16;
  }
  if (digits.empty()) return refuse("cannot parse integer from empty string");
  // One plus sign; a lone sign is a digit that is missing, reported as an invalid one.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return refuse("invalid digit found in string");
  }
  // Left to right, so that whichever fault comes first is the one reported.
  uint64_t number = 0;
  for (const char c : digits) {
    // Starting at base means any character outside 0-9a-fA-F fails the check below; in decimal,
    // "a" gives 10 and fails the same way.
    uint64_t digit = base;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint64_t>(c - 'A' + 10);
    if (digit >= base) return refuse("invalid digit found in string");
    // Both steps are checked, so 18446744073709551616 is refused as too large instead of wrapping.
    const auto shifted = ipu_common::mul<uint64_t>(number, base);
    const auto next = shifted ? ipu_common::add<uint64_t>(*shifted, digit) : std::nullopt;
    if (!next) return refuse("number too large to fit in target type");
    number = *next;
  }
  return number;
}

Result<std::optional<uint64_t>> optional_environment_number(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable is not an error; a set but empty one is refused by the parser.
  if (value == nullptr) return std::optional<uint64_t>();
  return IPU_TRY(parse_environment_number(name, value));
}

Result<HostRunOptions> HostRunOptions::from_environment() {
  const std::optional<uint64_t> max_delay = IPU_TRY(optional_environment_number(jitter_max_variable));
  // Without a maximum there is no jitter, and the seed is none of our business.
  if (!max_delay) return HostRunOptions{};
  const std::optional<uint64_t> seed = IPU_TRY(optional_environment_number(jitter_seed_variable));
  // The maximum is in microseconds; a seed taken from the environment makes the jitter repeatable.
  return HostRunOptions{HostWriteJitter{seed ? *seed : draw_seed(), std::chrono::duration<uint64_t, std::micro>(*max_delay)}};
}

Result<std::span<const uint8_t>> call_input(const HostCall& call, std::span<const uint8_t> input) {
  const uint64_t end = IPU_TRY(slices_end(call.inputs, "host input image size overflow"));
  // A longer input is trimmed to the call's range; a shorter one is refused.
  if (input.size() < end) return fail("host input is shorter than generated call range");
  return input.first(static_cast<std::size_t>(end));
}

Result<std::vector<uint8_t>> run_host_with_options(const Application& application,
                                                   std::span<const uint8_t> bootloader_image,
                                                   std::span<const uint8_t> configuration_image,
                                                   std::string_view device_path, std::span<const uint8_t> input,
                                                   HostRunOptions options) {
  // Same run on the Linux platform.
  return run_host_with_options(ipu_driver::linux_platform(), application, bootloader_image, configuration_image,
                               device_path, input, std::move(options));
}

Result<std::vector<uint8_t>> run_host_with_options(ipu_driver::Platform& platform, const Application& application,
                                                   std::span<const uint8_t> bootloader_image,
                                                   std::span<const uint8_t> configuration_image,
                                                   std::string_view device_path, std::span<const uint8_t> input,
                                                   HostRunOptions options) {
  const ipu_package::HostExchange& exchange = application.host_exchange;
  // Refused before the signal mask or the device is touched.
  if (exchange.calls.empty()) return fail("application has no generated host graph call");

  // Signals are blocked before the device is opened, and each step then relies on the one before
  // it: configuration replay, then load, then config writes.
  IPU_TRY(ipu_driver::block_device_interrupt_signals(platform));
  Device device = IPU_TRY(Device::open(platform, device_path));
  IPU_TRY(device.initialize());
  IPU_TRY(device.replay_configuration(configuration_image));
  {
    // The loader is scoped so that it is released before the config writes and the host session.
    ipu_driver::Loader loader = IPU_TRY(ipu_driver::Loader::create(device, bootloader_image));
    IPU_TRY(loader.load(application, exchange.startup_mark));
  }
  for (const ipu_package::DeviceConfigWrite& write : application.device_config_writes)
    IPU_TRY(device.write_config(write.offset, write.value));

  // Declared after the device, so released before it on every path.
  ipu_driver::HostSession session = IPU_TRY(ipu_driver::HostSession::create(device, exchange));
  if (options.write_jitter) {
    const HostWriteJitter& jitter = *options.write_jitter;
    IPU_LOG(Level::Info, target, "enabling host acknowledgement jitter", field("seed", jitter.seed),
            field("max_delay_us", jitter.max_delay.count()));
    session.set_write_jitter(jitter.seed, ipu_driver::JitterDelay(jitter.max_delay.count()));
  }
  // On failure, the device summaries are taken while the device is still open.
  if (auto started = session.start(); !started)
    return std::unexpected(session_failure("generated host startup rendezvous: ", started.error(), device, application));

  uint64_t output_size = 0;
  // The output size covers the outputs of every call, and an overflow is reported before the
  // one-call check below.
  for (const HostCall& call : exchange.calls)
    output_size = std::max(output_size, IPU_TRY(slices_end(call.outputs, "host output image size overflow")));
  if (exchange.calls.size() > 1) return fail("the static host runtime requires exactly one generated call");

  const HostCall& graph_call = exchange.calls.front();
  const std::span<const uint8_t> call_bytes = IPU_TRY(call_input(graph_call, input));
  // Deferred: the outputs are collected only after the completion handshake below.
  auto invoked = session.invoke_deferred(graph_call.name, call_bytes);
  if (!invoked)
    return std::unexpected(
        session_failure(fmt::format("generated host call {}: ", graph_call.name), invoked.error(), device, application));

  // Order matters: acknowledge, then confirm the completion word, then collect the call's outputs.
  IPU_TRY(host_run::finish_host_graph(device, application));
  IPU_TRY(host_run::verify_runtime_completion(device, application));
  const std::vector<uint8_t> collected = IPU_TRY(session.collect(*invoked));

  // Fails when the size does not fit in size_t; bytes outside any slice stay zero.
  std::vector<uint8_t> output(IPU_TRY(narrow<std::size_t>(output_size)), 0);
  for (const HostSlice& slice : invoked->outputs)
    // The collected image reaches the furthest end of this call's slices; the output at least as far.
    if (slice.size != 0) std::memcpy(output.data() + slice.file_offset, collected.data() + slice.file_offset, slice.size);

  // Debug-only device summaries after a successful run.
  IPU_LOG(Level::Debug, target, "host exchange supervisor states",
          display_field("states", host_run::supervisor_state_summary(device, application)));
  IPU_LOG(Level::Debug, target, "host exchange device sources",
          display_field("sources", host_run::host_source_summary(device, application)));
  return output;
}

}  // namespace ipu_runtime

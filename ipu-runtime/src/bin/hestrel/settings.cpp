/*
 * Reads the run's settings from the environment in a fixed order, wrapping each read in a named
 * step so that a failure reports where it happened. read_shape takes the MLP dimensions and the
 * row block, which is either given or chosen by the GEMM planner. read_settings builds on it: it
 * reads the SDK root and loads the configuration and bootloader images whole through read_file,
 * then records every input the run reads so that outputs can later be checked against them.
 * read_clock_hz is separate and refuses zero.
 */
#include "hestrel/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "hestrel/descriptor.hpp"
#include "hestrel/kernels.hpp"
#include "hestrel/work_directory.hpp"
#include "ipu_compiler/gemm.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_runtime/reference.hpp"

namespace ipu_runtime::hestrel {

namespace {

// Joins the text and the parser's reason with ": ", giving for example "IPU_CLOCK_HZ must be an
// integer: " followed by the reason.
std::string number_failure(std::string_view text, std::string_view reason) {
  return std::string(text) + ": " + std::string(reason);
}

}  // namespace

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path, std::size_t limit, std::string_view what) {
  const std::string operation = "read " + path.string();
  // Built lazily because two places refuse an oversized file: the size check up front and the end
  // of the read loop.
  const auto too_large = [&] { return fail(fmt::format("file is larger than {} can be ({} bytes)", what, limit)); };
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(Error::io(operation, errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(Error::io(operation, errno));
  // Only a regular file's reported size is trusted for an early refusal; for pipes or devices
  // st_size says nothing about length, so they are left to the read loop.
  if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > limit) return too_large();
  std::vector<uint8_t> bytes;
  // Capped at the limit so that a huge size reported by a non-regular file cannot make the
  // reservation larger than the file may be.
  if (status.st_size > 0) bytes.reserve(std::min(static_cast<size_t>(status.st_size), limit));
  // Read to the end rather than trusting the size: a file may grow, shrink or report no size. One
  // byte past the limit is enough to know that the file is too large.
  uint8_t buffer[65536];
  while (bytes.size() <= limit) {
    const size_t room = limit - bytes.size();
    // Example: limit 10 with nothing read yet gives room 10, so up to 11 bytes are asked for; if
    // 11 arrive, the size passes the limit and the loop ends. With the default SIZE_MAX limit the
    // room never falls below the buffer size, so room + 1 cannot wrap.
    const ssize_t n = ::read(file.get(), buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
    if (n < 0) {
      // A read cut short by a signal is retried; any other error ends the read with the path in
      // the message.
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(operation, errno));
    }
    // End of file returns what was read, which may be empty.
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  // Reached only when more than `limit` bytes have arrived.
  return too_large();
}

namespace {

// Step names such as "reading IPU_MLP_BATCH".
std::string reading(std::string_view variable) { return "reading " + std::string(variable); }

StepResult<std::vector<uint8_t>> read_image(std::string where, const std::filesystem::path& path, std::size_t limit,
                                            std::string_view what) {
  // The step names both the source and the quoted path, for example "reading IPU_CONFIG" followed
  // by the path.
  return step(where + " " + quote_path(path), [&] { return read_file(path, limit, what); });
}

}  // namespace

StepResult<Shape> read_shape(const Environment& env) {
  Shape shape;
  // Reads one variable as a u16, with `default_value` standing in when it is unset.
  const auto number = [&](const std::string& variable, uint16_t default_value) {
    return step(reading(variable), [&] { return env.env_u16(variable, default_value); });
  };
  // Batch and width must be read before the row block, because choosing the row block depends on
  // them; the first failure stops the rest.
  shape.batch = IPU_TRY(number("IPU_MLP_BATCH", default_batch));
  shape.width = IPU_TRY(number("IPU_MLP_WIDTH", default_width));
  shape.layers = IPU_TRY(number("IPU_MLP_LAYERS", default_layers));
  // A row block that is given is only parsed as a u16; its feasibility is not checked here.
  if (const std::optional<std::string> row_block = env.text("IPU_MLP_ROW_BLOCK")) {
    const auto number = parse_unsigned<uint16_t>(*row_block);
    if (!number)
      return std::unexpected(Failure(reading("IPU_MLP_ROW_BLOCK"),
                                     Error::message(number_failure("IPU_MLP_ROW_BLOCK must be a u16", number.error()))));
    shape.row_block_dimension = *number;
  } else {
    // The planner gets the batch, the 64-element inner block, the width, the 64-element block and
    // the 1472 tiles.
    const std::optional<uint16_t> chosen = ipu_compiler::choose_gemm_row_block(
        shape.batch, inner_block_dimension, shape.width, block_dimension, tile_count);
    if (!chosen)
      return std::unexpected(Failure("choosing the row block", Error::message("MLP shape has no feasible row blocking")));
    shape.row_block_dimension = *chosen;
  }
  // Runs only after the row block is settled, so a shape the reference cannot handle is refused
  // before any host data is built.
  IPU_TRY(step("checking the shape", [&] { return check_reference_shape(shape.batch, shape.width); }));
  return shape;
}

std::optional<std::filesystem::path> cycle_profile_output(const Settings& settings) {
  // A package-only run never writes the cycle profile, even when IPU_PROFILE_OUTPUT is set.
  if (settings.package_only) return std::nullopt;
  return settings.profile_output;
}

// The order is memory profile, then cycle profile, then package.
std::vector<NamedPath> written_outputs(const Settings& settings) {
  std::vector<NamedPath> outputs;
  if (settings.memory_profile_output) outputs.push_back({"IPU_MEMORY_PROFILE_OUTPUT", *settings.memory_profile_output});
  if (const auto profile = cycle_profile_output(settings)) outputs.push_back({"IPU_PROFILE_OUTPUT", *profile});
  if (settings.package_output) outputs.push_back({"IPU_MLP_PACKAGE", *settings.package_output});
  return outputs;
}

StepResult<Settings> read_settings(const Environment& env, int process_id) {
  Settings settings;
  // The shape comes first, so a failure there leaves every later variable unread.
  settings.shape = IPU_TRY(read_shape(env));

  // An empty root would put the SDK tools in the current directory.
  const std::string sdk_root =
      IPU_TRY(step(reading("POPLAR_SDK_ENABLED"), [&] { return env.required_env("POPLAR_SDK_ENABLED"); }));
  // An empty value is refused explicitly, because joining an empty root with tool paths would
  // point into the current directory.
  if (sdk_root.empty())
    return std::unexpected(Failure(reading("POPLAR_SDK_ENABLED"), Error::message("POPLAR_SDK_ENABLED is required")));
  settings.sdk_root = sdk_root;

  const std::string configuration =
      IPU_TRY(step(reading("IPU_CONFIG"), [&] { return env.required_env("IPU_CONFIG"); }));
  // The whole image is read now, up to ipu_driver::configuration_image_limit, also for a
  // package-only run.
  settings.configuration = IPU_TRY(read_image(reading("IPU_CONFIG"), configuration,
                                              ipu_driver::configuration_image_limit, "a configuration image"));

  const std::optional<std::string> bootloader = env.present("IPU_BOOTLOADER");
  // The step name and the path both follow whether IPU_BOOTLOADER is present; otherwise the
  // default path under the SDK root is used.
  settings.bootloader =
      IPU_TRY(read_image(bootloader ? reading("IPU_BOOTLOADER") : "reading the SDK's bootloader",
                         bootloader ? std::filesystem::path(*bootloader) : settings.sdk_root / default_bootloader,
                         ipu_driver::loader::bootloader_file_limit, "a bootloader image"));

  const std::optional<std::string> device = env.text("IPU_DEVICE");
  settings.device = device.value_or(default_device);
  // Only the path is formed here, from TMPDIR and the process id; nothing is created.
  settings.work_directory = work_directory_path(env.present("TMPDIR"), process_id);

  if (std::optional<std::string> path = env.present("IPU_MEMORY_PROFILE_OUTPUT"))
    settings.memory_profile_output = *path;
  if (std::optional<std::string> path = env.present("IPU_PROFILE_OUTPUT")) settings.profile_output = *path;
  if (std::optional<std::string> path = env.present("IPU_MLP_PACKAGE")) settings.package_output = *path;
  // Presence alone selects package-only mode; the value is ignored.
  settings.package_only = env.present("IPU_MLP_PACKAGE_ONLY").has_value();

  // The tool paths are derived from the SDK root only so they can be recorded as inputs below.
  const ipu_elf::Toolchain tools = ipu_elf::Toolchain::from_sdk(settings.sdk_root);
  // Each entry pairs a label used in messages with a path that no output may overwrite; the
  // bootloader and device labels show whether the path came from a variable or from a default.
  settings.inputs = {
      {"IPU_CONFIG", configuration},
      bootloader ? NamedPath{"IPU_BOOTLOADER", *bootloader}
                 : NamedPath{"the SDK's bootloader", settings.sdk_root / default_bootloader},
      {"the SDK's popc", tools.popc},
      {"the SDK's pop-objdump", tools.pop_objdump},
      {device ? "IPU_DEVICE" : "the default device", settings.device},
  };
  // The three kernel sources are inputs as well, each labelled by its file name.
  for (const KernelSource& kernel : {runtime_kernel, gelu_kernel, gemm_kernel})
    settings.inputs.push_back({"the kernel source " + std::string(kernel.file), kernel_source_path(kernel.file)});
  return settings;
}

Result<uint64_t> read_clock_hz(const Environment& env) {
  const std::optional<std::string> value = env.text("IPU_CLOCK_HZ");
  if (!value) return default_clock_hz;
  const auto number = parse_unsigned<uint64_t>(*value);
  // A value that does not parse and a zero value both carry the same prefix, so the message names
  // the variable either way.
  if (!number) return fail(number_failure("IPU_CLOCK_HZ must be an integer", number.error()));
  if (*number == 0)
    return fail(number_failure("IPU_CLOCK_HZ must be an integer", "number would be zero for non-zero type"));
  return *number;
}

}  // namespace ipu_runtime::hestrel

#include "hestrel/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hestrel/work_directory.hpp"
#include "ipu_compiler/gemm.hpp"
#include "ipu_runtime/reference.hpp"

namespace ipu_runtime::hestrel {

namespace {

// A read failure closes the descriptor without hiding the read's own error number.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string number_failure(std::string_view text, std::string_view reason) {
  return std::string(text) + ": " + std::string(reason);
}

}  // namespace

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  const std::string operation = "read " + path.string();
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(Error::io(operation, errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(Error::io(operation, errno));
  std::vector<uint8_t> bytes;
  if (status.st_size > 0) bytes.reserve(static_cast<size_t>(status.st_size));
  // Read to the end rather than trusting the size: a file may grow, shrink or report no size.
  uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(operation, errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

Result<Shape> read_shape(const Environment& env) {
  Shape shape;
  shape.batch = IPU_TRY(env.env_u16("IPU_MLP_BATCH", default_batch));
  shape.width = IPU_TRY(env.env_u16("IPU_MLP_WIDTH", default_width));
  shape.layers = IPU_TRY(env.env_u16("IPU_MLP_LAYERS", default_layers));
  if (const std::optional<std::string> row_block = env.text("IPU_MLP_ROW_BLOCK")) {
    const auto number = parse_unsigned<uint16_t>(*row_block);
    if (!number) return fail(number_failure("IPU_MLP_ROW_BLOCK must be a u16", number.error()));
    shape.row_block_dimension = *number;
  } else {
    const std::optional<uint16_t> chosen = ipu_compiler::choose_gemm_row_block(
        shape.batch, inner_block_dimension, shape.width, block_dimension, tile_count);
    if (!chosen) return fail("MLP shape has no feasible row blocking");
    shape.row_block_dimension = *chosen;
  }
  IPU_TRY(check_reference_shape(shape.batch, shape.width));
  return shape;
}

Result<Settings> read_settings(const Environment& env, int process_id) {
  Settings settings;
  settings.shape = IPU_TRY(read_shape(env));

  // An empty root would put the SDK tools in the current directory.
  const std::string sdk_root = IPU_TRY(env.required_env("POPLAR_SDK_ENABLED"));
  if (sdk_root.empty()) return fail("POPLAR_SDK_ENABLED is required");
  settings.sdk_root = sdk_root;

  const std::string configuration = IPU_TRY(env.required_env("IPU_CONFIG"));
  settings.configuration = IPU_TRY(read_file(configuration));

  const std::optional<std::string> bootloader = env.present("IPU_BOOTLOADER");
  settings.bootloader =
      IPU_TRY(read_file(bootloader ? std::filesystem::path(*bootloader) : settings.sdk_root / default_bootloader));

  settings.device = env.text("IPU_DEVICE").value_or(default_device);
  settings.work_directory = work_directory_path(env.present("TMPDIR"), process_id);

  if (std::optional<std::string> path = env.present("IPU_MEMORY_PROFILE_OUTPUT"))
    settings.memory_profile_output = *path;
  if (std::optional<std::string> path = env.present("IPU_PROFILE_OUTPUT")) settings.profile_output = *path;
  if (std::optional<std::string> path = env.present("IPU_MLP_PACKAGE")) settings.package_output = *path;
  settings.package_only = env.present("IPU_MLP_PACKAGE_ONLY").has_value();
  return settings;
}

Result<uint64_t> read_clock_hz(const Environment& env) {
  const std::optional<std::string> value = env.text("IPU_CLOCK_HZ");
  if (!value) return default_clock_hz;
  const auto number = parse_unsigned<uint64_t>(*value);
  if (!number) return fail(number_failure("IPU_CLOCK_HZ must be an integer", number.error()));
  if (*number == 0)
    return fail(number_failure("IPU_CLOCK_HZ must be an integer", "number would be zero for non-zero type"));
  return *number;
}

}  // namespace ipu_runtime::hestrel

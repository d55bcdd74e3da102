#include "hestrel/work_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace ipu_runtime::hestrel {

namespace {

// How deep the removal goes: the compiler writes its files flat into the work directory.
constexpr int removal_depth_limit = 32;

// Takes back the directories made so far when a creation ends early, by an error or by memory
// running out.
void remove_made(const std::vector<MadeDirectory>& made) noexcept {
  for (auto directory = made.rbegin(); directory != made.rend(); ++directory)
    if (::unlinkat(directory->parent.get(), directory->name.c_str(), AT_REMOVEDIR) != 0) return;
}

// Empties the directory open at `directory` (for reading). Entries are read into a buffer on the
// stack and removed as they come, pass after pass until a pass removes nothing, since a directory
// read while it changes may skip entries. Links are removed, never followed.
void empty_directory(int directory, int depth) noexcept {
  alignas(dirent64) char buffer[2048];
  for (bool removed = true; removed;) {
    removed = false;
    if (::lseek(directory, 0, SEEK_SET) != 0) return;
    ssize_t length = 0;
    while ((length = ::getdents64(directory, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(directory, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth >= removal_depth_limit) continue;
        const Descriptor inner(::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) continue;
        empty_directory(inner.get(), depth + 1);
        if (::unlinkat(directory, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
}

}  // namespace

std::filesystem::path work_directory_path(const std::optional<std::string>& tmpdir, int process_id) {
  const std::filesystem::path base = tmpdir ? std::filesystem::path(*tmpdir) : default_temporary_directory;
  return base / ("tolvane-mlp-" + std::to_string(process_id));
}

Result<WorkDirectory> WorkDirectory::create(const std::filesystem::path& path,
                                            std::span<const int> caller_descriptors) {
  std::vector<MadeDirectory> made;
  struct TakeBack {
    const std::vector<MadeDirectory>& made;
    bool keep = false;
    ~TakeBack() {
      if (!keep) remove_made(made);
    }
  } take_back{made};

  const PathWalk tmpdir = IPU_TRY(walk_directory(path.parent_path(), caller_descriptors, made));
  if (tmpdir.stop != WalkStop::None) {
    std::string refusal = "TMPDIR " + stop_text(tmpdir);
    const uid_t user = ::geteuid();
    // A run as the overflow uid shares its uid with every user outside: only what the kernel says is
    // its own counts as its own.
    if ((tmpdir.stop == WalkStop::UnmappedOwner || tmpdir.stop == WalkStop::Stranger) && tmpdir.owner == user &&
        UserNamespace::current().unmapped(user))
      refusal += fmt::format(
          "; the run's user (uid {}) is the overflow uid, which users outside this user namespace show as too: "
          "TMPDIR must name a directory of the run's own or a sticky directory of root's (uid 0)",
          user);
    else if (tmpdir.stop == WalkStop::UnmappedOwner)
      refusal += fmt::format("; TMPDIR must name a directory of the run's own user (uid {})", user);
    else if (tmpdir.stop == WalkStop::Stranger || tmpdir.stop == WalkStop::ForeignDirectory ||
             tmpdir.stop == WalkStop::OpenDirectory)
      refusal += fmt::format("; choose a directory that only the run's user (uid {}) controls", user);
    return fail(refusal);
  }

  const std::string name = path.filename().string();
  const auto failed = [&](int code) {
    return std::unexpected(Error::io("create work directory " + path.string(), code));
  };
  // mkdirat neither follows a link at the name nor accepts anything there, so the directory used is
  // always the one made here.
  made.push_back({Descriptor(::fcntl(tmpdir.directory.get(), F_DUPFD_CLOEXEC, 0)), name});
  if (!made.back().parent || ::mkdirat(tmpdir.directory.get(), name.c_str(), 0700) != 0) {
    const int code = errno;
    made.pop_back();
    return failed(code);
  }
  Descriptor directory(
      ::openat(tmpdir.directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return failed(errno);
  take_back.keep = true;
  return WorkDirectory(std::move(made), std::move(directory));
}

void WorkDirectory::take_back() noexcept { remove_made(made_); }

void WorkDirectory::remove() noexcept {
  if (!directory_ || made_.empty()) return;
  empty_directory(directory_.get(), 0);
  // The name in TMPDIR, as long as it still is the work directory.
  const MadeDirectory& work = made_.back();
  struct stat named {};
  struct stat held {};
  if (::fstatat(work.parent.get(), work.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstat(directory_.get(), &held) == 0 && same_file(named, held))
    ::unlinkat(work.parent.get(), work.name.c_str(), AT_REMOVEDIR);
}

}  // namespace ipu_runtime::hestrel

#pragma once
// An output's path resolved once, component by component as the kernel resolves it, so that every
// step is known: the entry a replacement would take the name of, where the links there lead, whether
// the way passes into /proc or /sys. The directories stay open: what is checked afterwards is what is
// written into or replaced, and nothing is looked up by path again. TMPDIR is resolved the same way,
// to the directory it ends at.
//
// A directory that its group or others may write into is shared: there, an entry of a user other
// than the run's or the directory's owner could have been planted, so the walk neither follows nor
// enters nor ends at one, whatever the kernel's own protection of such directories is set to. A run
// whose uid is its user namespace's overflow uid cannot tell its own files by their owner, which
// users outside the namespace show as too: it asks the kernel, which lets only a file's owner open
// it with O_NOATIME.
//
// A link in /proc that the kernel follows to an open file rather than by its text (a descriptor, a
// process's directory or program) is never followed here: before the last component it stops the
// walk, and as the last target it ends the walk, with what it leads to. A descriptor of this process
// that its caller did not open stops the walk wherever it is named, open or not.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hestrel/descriptor.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

// How a walk ended at its last target.
enum class WalkEnd {
  Nothing,    // nothing has the last target's name
  Loop,       // links round in a loop, or more of them than the kernel follows
  Entry,      // something that is no link there: `object` says what
  MagicLink,  // a link in /proc to an open file: `object` is that file
};

// Why a walk stopped before it ended.
enum class WalkStop {
  None,
  ForeignDescriptor,  // a descriptor of this process that its caller did not open (`descriptor`)
  ThroughMagicLink,   // a directory reached through a link in /proc to an open file (`descriptor` when
                      // it is one of this process's)
  Stranger,           // an entry in a shared directory that belongs to another user (`entry`, `owner`)
  ForeignDirectory,   // a directory of TMPDIR's way or above it that belongs to neither the run's user nor
                      // root (`entry`, `owner`)
  OpenDirectory,      // a directory of TMPDIR's way or above it that others may write into and that is
                      // not sticky (`entry`)
  UnmappedOwner,      // the directory TMPDIR ends at, whose owner the run's user namespace cannot map
                      // (`entry`)
};

// A directory that a walk made, as its parent holds it.
struct MadeDirectory {
  Descriptor parent;
  std::string name;
};

struct PathWalk {
  Descriptor directory;  // of the path's last component
  std::string name;      // the path's last component: the entry a replacement takes the name of
  std::optional<struct stat> named;  // what had that name when the walk looked it up, a link itself
  Descriptor final_directory;  // of the last target that the links at `name` lead to (`name` itself
  std::string final_name;      // when it is no link)
  WalkEnd end = WalkEnd::Nothing;
  struct stat object {};
  bool kernel_files = false;  // an entry looked up on the way lies in /proc or /sys
  WalkStop stop = WalkStop::None;
  std::optional<int> descriptor;  // the descriptor of this process that a magic link names
  uid_t owner = 0;
  std::string entry;  // where the walk stopped, as a path
};

// What the run's user namespace shows of the ids outside it. The kernel shows every owner that the
// namespace cannot map as the overflow uid (a group as the overflow gid), so wherever the namespace
// may not map every id, an owner shown as the overflow uid may be any of them: the host's root,
// another user, or the run's own user when it is the overflow uid itself.
class UserNamespace {
 public:
  // The run's namespace, read from /proc/self/uid_map, /proc/self/gid_map and the overflow ids in
  // /proc/sys/kernel. Where /proc cannot show an overflow id, it is the kernel's default, 65534; where
  // it cannot show a map, that map may not map every id, and no id shown is known outside.
  static UserNamespace current();

  // Whether `owner` may stand for an owner that the namespace cannot map.
  bool unmapped(uid_t owner) const { return users_.unmapped(owner); }
  bool unmapped_group(gid_t group) const { return groups_.unmapped(group); }
  // Whether the ids shown stand for other ids outside, of which the user database speaks.
  bool translates() const { return users_.partial || groups_.partial; }
  // The id outside that an id shown stands for; nothing when it may stand for several or for none.
  std::optional<uid_t> user_outside(uid_t owner) const { return users_.outside(owner); }
  std::optional<gid_t> group_outside(gid_t group) const { return groups_.outside(group); }

 private:
  // One of the namespace's maps: (first id inside, first id outside, count) per line.
  struct IdMap {
    bool partial = false;  // may not map every id
    uint32_t overflow = 0;  // what is shown for an id that the namespace cannot map
    std::vector<std::array<uint32_t, 3>> lines;

    static IdMap read(const char* map_path, const char* overflow_path);
    bool unmapped(uint32_t id) const { return partial && id == overflow; }
    std::optional<uint32_t> outside(uint32_t id) const;
  };

  IdMap users_;
  IdMap groups_;
};

// Walks `path` (made in the current directory, or from the root). Fails with the operating system's
// error ("create {path}: ...") where the kernel would fail to reach the last component's directory,
// or to look up an entry on the way to the last target for a reason other than that it is missing.
Result<PathWalk> walk_path(const std::filesystem::path& path, std::span<const int> caller_descriptors);

// Walks `path` as a directory, for TMPDIR: every directory on its way (links included), the one it
// ends at and every one above that must belong to root or to the run's user, and may be writable by
// others only when it is sticky, since other programs use the work directory by path. An access ACL's
// named writers are others. A directory whose owner the user namespace cannot map is judged as root's
// would be, but for the one the walk ends at, which must be the run's user's or root's as mapped. The
// levels of `path` itself that are missing are made (never writable by group or others, whatever the
// umask) and recorded in `made`, outermost first, as each is made, so that a caller can take them back
// whatever happens. `directory` is where the walk ended. Fails with the operating system's error ("create
// directory {path}: ...") where the kernel would fail to reach or make a level.
Result<PathWalk> walk_directory(const std::filesystem::path& path, std::span<const int> caller_descriptors,
                                std::vector<MadeDirectory>& made);

// Why the walk stopped, after the name of the path's variable: "leads to descriptor 3, which its
// caller did not open"; empty when it did not.
std::string stop_text(const PathWalk& walk);
// How a refusal names a link in /proc to an open file: "descriptor 3", or "a link in /proc".
std::string magic_link_text(const std::optional<int>& descriptor);

// The access ACL, as the kernel stores it, and the most any attribute can hold.
inline constexpr const char* acl_attribute = "system.posix_acl_access";
inline constexpr std::size_t acl_size_limit = 65536;

// The access ACL of the file open at `file` (O_PATH will do), whole; empty when it has none. It is read
// through the descriptor's link in /proc, which needs no permission on the file; where there is no
// /proc, through what `reopen` opens for reading (none, with errno set, when it cannot). Fails with
// the error number where it cannot be read.
std::expected<std::vector<char>, int> read_access_acl(int file, const std::function<Descriptor()>& reopen);
// The access ACL of the entry `name` in the directory open at `directory`, which is the file open at
// `entry` (O_PATH will do); where there is no /proc, it is opened for reading and must still be that
// file (ESTALE otherwise).
std::expected<std::vector<char>, int> read_entry_acl(int directory, const std::string& name, int entry);
// Whether an access ACL names a user or group that the namespace cannot map, which the kernel shows as
// -1: set on another file, the ACL would not name them again. Every other id an ACL shows is mapped,
// the overflow id too.
bool names_an_id_outside(std::span<const char> acl);

// Visits the directory open at `directory` and every directory above it up to the root, as ".."
// leads, while `visit` says true. False when it said false or a directory could not be reached.
bool up_to_the_root(int directory, const std::function<bool(int, const struct stat&)>& visit);

// The descriptors of this process open now, ascending: before the run opens anything of its own,
// the ones its caller gave it. Empty where /proc cannot tell.
std::vector<int> open_descriptors();

// Whether its group or others may write into the directory. An access ACL's mask shows as the group's
// mode bits and bounds every named entry, so the mode bits tell.
bool shared_directory(const struct stat& directory);

}  // namespace ipu_runtime::hestrel

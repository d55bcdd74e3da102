#include "hestrel/path_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "hestrel/settings.hpp"

namespace ipu_runtime::hestrel {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int link_limit = 40;
// What the kernel shows for an id that a user namespace cannot map, unless /proc/sys says otherwise.
constexpr uint32_t default_overflow_id = 65534;
// The inode of the root of /proc.
constexpr ino_t proc_root_inode = 1;
// The levels a walk makes for TMPDIR: never writable by group or others, whatever the umask.
constexpr mode_t made_directory_mode = 0755;

std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

// A descriptor's name in a /proc fd directory: decimal, without leading zeros, as the kernel reads it.
std::optional<int> descriptor_number(std::string_view name) {
  int number = 0;
  if (name.empty() || (name.size() > 1 && name.front() == '0')) return std::nullopt;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

std::string link_text(int directory, const char* link) {
  std::string text(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(directory, link, text.data(), text.size());
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return text;
}

// The path of `name` in the directory open at `directory`, as the kernel tells it, for a refusal to
// name the entry; the name alone where /proc cannot tell.
std::string path_of(int directory, const std::string& name) {
  std::string path = link_text(AT_FDCWD, fmt::format("/proc/self/fd/{}", directory).c_str());
  if (path.empty()) return name.empty() ? "." : name;
  if (name.empty() || name == ".") return path;
  if (path.back() != '/') path += '/';
  return path + name;
}

// Reads a small file of /proc whole (uid_map holds at most 340 lines); nothing where it cannot.
std::optional<std::string> proc_text(const char* path) {
  const Result<std::vector<uint8_t>> bytes = read_file(path, 65536);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The decimal numbers of a text, separated by blanks and line ends; nothing when anything else is there.
std::optional<std::vector<uint64_t>> numbers_in(std::string_view text) {
  std::vector<uint64_t> numbers;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == ' ' || text[at] == '\n') {
      ++at;
      continue;
    }
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), number);
    if (error != std::errc()) return std::nullopt;
    numbers.push_back(number);
    at = static_cast<std::size_t>(end - text.data());
  }
  return numbers;
}

// Whether the user database has the group as the private group of the owner: it has the owner's name
// and no other member.
bool private_in_user_database(uid_t owner, gid_t group) {
  const struct group* entry = ::getgrgid(group);
  const struct passwd* user = ::getpwuid(owner);
  if (entry == nullptr || user == nullptr || std::strcmp(entry->gr_name, user->pw_name) != 0) return false;
  for (char** member = entry->gr_mem; *member != nullptr; ++member)
    if (std::strcmp(*member, entry->gr_name) != 0) return false;
  // Users whose primary group it is are members too.
  bool alone = true;
  ::setpwent();
  while (const struct passwd* other = ::getpwent())
    if (other->pw_gid == group && other->pw_uid != owner) alone = false;
  ::endpwent();
  return alone;
}

// Whether the group is the private group of the directory's owner, so that its being able to write adds
// no one. In a user namespace the kernel shows ids inside while the user database speaks of the ids
// outside: the group must be private by both, and an id without one outside never is.
bool owners_private_group(uid_t owner, gid_t group, const UserNamespace& names) {
  if (!private_in_user_database(owner, group)) return false;
  if (!names.translates()) return true;
  const std::optional<uid_t> outside_owner = names.user_outside(owner);
  const std::optional<gid_t> outside_group = names.group_outside(group);
  return outside_owner && outside_group && private_in_user_database(*outside_owner, *outside_group);
}

// Who besides a directory's owner may write into it, as the kernel grants it.
struct Writers {
  bool owning_group = false;  // the directory's own group
  bool others = false;        // anyone else: others, and the named users and groups of an access ACL
};

uint32_t little_endian(const char* bytes, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// An ACL's entries, after a version 2 header: tag, permissions and id, little-endian.
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr uint32_t acl_version = 2;
constexpr uint32_t acl_user = 0x02;
constexpr uint32_t acl_group_obj = 0x04;
constexpr uint32_t acl_group = 0x08;
constexpr uint32_t acl_write = 0x02;
// An id that no user or group has: what the kernel shows for one that the namespace cannot map.
constexpr uint32_t acl_no_id = 0xFFFFFFFF;

struct AclEntry {
  uint32_t tag;
  uint32_t permissions;
  uint32_t id;
};

// The entries of an access ACL as the kernel stores it; nothing when it is malformed.
std::optional<std::vector<AclEntry>> acl_entries(std::span<const char> acl) {
  if (acl.size() < acl_header_size || (acl.size() - acl_header_size) % acl_entry_size != 0 ||
      little_endian(acl.data(), 4) != acl_version)
    return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = acl_header_size; at < acl.size(); at += acl_entry_size)
    entries.push_back({little_endian(acl.data() + at, 2), little_endian(acl.data() + at + 2, 2),
                       little_endian(acl.data() + at + 4, 4)});
  return entries;
}

// With an access ACL the group's mode bits show its mask, which bounds the owning group's entry and
// every named one: only when the mask lets them write does the ACL tell who may. A named user who may
// write anyway (root, the run's user, the owner, whose own entry applies first) adds no one. An ACL
// shows an id that the namespace cannot map as -1, so the ids it names are mapped, the overflow uid
// too; the owner, though, may be an unmapped one shown as that uid.
Writers writers(int directory, const struct stat& status, uid_t user, const UserNamespace& names) {
  Writers writers{(status.st_mode & S_IWGRP) != 0, (status.st_mode & S_IWOTH) != 0};
  if (!writers.owning_group) return writers;
  const auto acl = read_access_acl(
      directory, [&] { return Descriptor(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); });
  if (acl && acl->empty()) return writers;
  const std::optional<std::vector<AclEntry>> entries = acl ? acl_entries(*acl) : std::nullopt;
  // What cannot be told counts as written by others.
  if (!entries) return {true, true};
  writers.owning_group = false;
  for (const AclEntry& entry : *entries) {
    if ((entry.permissions & acl_write) == 0) continue;
    if (entry.tag == acl_group_obj) writers.owning_group = true;
    const bool may_anyway =
        entry.id != acl_no_id &&
        (entry.id == 0 || entry.id == user || (entry.id == status.st_uid && !names.unmapped(status.st_uid)));
    if (entry.tag == acl_group || (entry.tag == acl_user && !may_anyway)) writers.others = true;
  }
  return writers;
}

// The entry `name` in the directory open at `directory`, opened for reading with `flags` besides, never
// through a link, without waiting or taking a terminal; none, with errno set (ESTALE when the entry is
// no longer `file`), when it cannot be.
Descriptor open_entry(int directory, const char* name, const struct stat& file, int flags = 0) {
  Descriptor opened(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  struct stat status {};
  if (opened && (::fstat(opened.get(), &status) != 0 || !same_file(status, file))) {
    opened = Descriptor();
    errno = ESTALE;
  }
  return opened;
}

// Whether the kernel lets the run open the directory or regular file `name` in the directory open at
// `directory`, which has the status `file`, with O_NOATIME: only its owner may, or a holder of
// CAP_FOWNER where the namespace maps the owner. Any other kind of file is not asked (a FIFO's open
// would wait, a device's could act), nor is anything that a link there leads to.
bool opens_as_its_owner(int directory, const char* name, const struct stat& file) {
  if (!S_ISDIR(file.st_mode) && !S_ISREG(file.st_mode)) return false;
  return static_cast<bool>(open_entry(directory, name, file, O_NOATIME | (S_ISDIR(file.st_mode) ? O_DIRECTORY : 0)));
}

class Walker {
 public:
  // With `made`, a walk for TMPDIR: every directory it stands in must be trusted, and it makes the
  // missing levels of the path itself.
  Walker(PathWalk& walk, std::span<const int> caller, std::vector<MadeDirectory>* made = nullptr)
      : walk_(walk), caller_(caller), made_(made), user_(::geteuid()), names_(UserNamespace::current()) {}

  int error() const { return error_; }

  bool start(bool absolute) { return open_directory(absolute ? "/" : "."); }

  // Moves to the directory that `component` names, following links there; with `make`, makes it
  // where it is missing.
  bool enter(const std::string& component, bool make = false) {
    if (component == ".") return true;
    if (component == "..") {
      const int parent = ::openat(current_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0) return fail(errno);
      current_ = Descriptor(parent);
      return true;
    }
    Descriptor entry;
    struct stat status {};
    if (!look_up(component, entry, status)) {
      if (!make || error_ != ENOENT || walk_.stop != WalkStop::None) return false;
      if (!make_directory(component) || !look_up(component, entry, status)) return false;
    }
    if (S_ISLNK(status.st_mode)) {
      if (magic_link(component)) {
        walk_.stop = WalkStop::ThroughMagicLink;
        walk_.descriptor = own_descriptor(component);
        return false;
      }
      if (!count_link()) return false;
      return enter_all(link_text(entry.get(), ""));
    }
    if (!S_ISDIR(status.st_mode)) return fail(ENOTDIR);
    current_ = std::move(entry);
    return true;
  }

  // Follows the links at `name` to their last target, and ends the walk there.
  bool finish(std::string name) {
    for (bool at_name = true;; at_name = false) {
      Descriptor entry;
      struct stat status {};
      if (!look_up(name, entry, status)) {
        if (error_ == ENOENT && walk_.stop == WalkStop::None) return end(WalkEnd::Nothing, name);
        return false;
      }
      if (at_name) walk_.named = status;
      if (!S_ISLNK(status.st_mode)) {
        walk_.object = status;
        return end(WalkEnd::Entry, name);
      }
      if (magic_link(name)) {
        walk_.descriptor = own_descriptor(name);
        if (::fstatat(current_.get(), name.c_str(), &walk_.object, 0) != 0) return end(WalkEnd::Nothing, name);
        return end(WalkEnd::MagicLink, name);
      }
      if (!count_link()) return end(WalkEnd::Loop, name);
      const std::string text = link_text(entry.get(), "");
      if (text.empty()) return end(WalkEnd::Nothing, name);
      std::vector<std::string> parts = components(text);
      // "dir/" and "/" name the directory itself.
      std::string last = text.back() == '/' || parts.empty() ? "." : parts.back();
      if (text.back() != '/' && !parts.empty()) parts.pop_back();
      if (text.front() == '/' && !open_directory("/")) return false;
      for (const std::string& part : parts) {
        if (enter(part)) continue;
        if (error_ == ENOENT) return end(WalkEnd::Nothing, {});
        if (error_ == ELOOP) return end(WalkEnd::Loop, {});
        return false;
      }
      name = std::move(last);
    }
  }

  Descriptor take_directory() {
    const int copy = ::fcntl(current_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) fail(errno);
    return Descriptor(copy);
  }

  // For TMPDIR: the directory the walk stands in and every one above it must be trusted too.
  bool trust_up_to_the_root() {
    bool end = true;
    const bool reached = up_to_the_root(current_.get(), [&](int directory, const struct stat& status) {
      return trusted(directory, status, std::exchange(end, false));
    });
    if (!reached && walk_.stop == WalkStop::None) return fail(errno);
    return reached;
  }

 private:
  bool fail(int code) {
    error_ = code;
    return false;
  }

  bool open_directory(const char* path) {
    const int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    current_ = Descriptor(fd);
    return true;
  }

  bool enter_all(const std::string& text) {
    if (text.empty()) return fail(ENOENT);
    if (text.front() == '/' && !open_directory("/")) return false;
    for (const std::string& part : components(text))
      if (!enter(part)) return false;
    return true;
  }

  bool count_link() {
    if (++links_ <= link_limit) return true;
    return fail(ELOOP);
  }

  // Makes the directory `name` where it is missing, recorded before it is made so that whatever
  // happens next can take it back.
  bool make_directory(const std::string& name) {
    made_->push_back({take_directory(), name});
    if (!made_->back().parent) {
      made_->pop_back();
      return false;
    }
    if (::mkdirat(current_.get(), name.c_str(), made_directory_mode) != 0) {
      const int code = errno;
      made_->pop_back();
      // Made by someone else meanwhile: looked up as anything that was there.
      if (code != EEXIST) return fail(code);
    }
    error_ = 0;
    return true;
  }

  // Opens the entry itself, never what a link there leads to. Nothing that a stranger could have
  // planted in a shared directory is taken, whatever it is.
  bool look_up(const std::string& name, Descriptor& entry, struct stat& status) {
    if (!directory_status()) return false;
    if (made_ != nullptr && !trusted(current_.get(), directory_)) return false;
    if (in_proc_) {
      walk_.kernel_files = true;
      if (const std::optional<int> number = own_descriptor(name);
          number && !std::ranges::binary_search(caller_, *number)) {
        walk_.stop = WalkStop::ForeignDescriptor;
        walk_.descriptor = number;
        return false;
      }
    } else if (in_sys_) {
      walk_.kernel_files = true;
    }
    const int fd = ::openat(current_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    entry = Descriptor(fd);
    if (::fstat(fd, &status) != 0) return fail(errno);
    if (!belongs_to_a_stranger(name, status)) return true;
    walk_.stop = WalkStop::Stranger;
    walk_.owner = status.st_uid;
    walk_.entry = path_of(current_.get(), name);
    return false;
  }

  // Whether a directory that TMPDIR's walk stands in, or ends at, may be used by path.
  bool trusted(int directory, const struct stat& status, bool end = false) {
    const WalkStop why = distrusted(directory, status, end);
    if (why == WalkStop::None) return true;
    walk_.stop = why;
    walk_.owner = status.st_uid;
    walk_.entry = path_of(directory, {});
    return false;
  }

  // Whether the entry `name` of the current directory, which has the status `entry`, lies in a shared
  // directory and belongs neither to the run's user nor to the directory's owner. Two owners that the
  // namespace cannot map are never the same owner.
  bool belongs_to_a_stranger(const std::string& name, const struct stat& entry) const {
    if (!shared_directory(directory_) || runs_own(current_.get(), name.c_str(), entry)) return false;
    return entry.st_uid != directory_.st_uid || names_.unmapped(entry.st_uid);
  }

  // Whether the file `name` in the directory open at `directory`, which has the status `file`, is the
  // run's user's. Where the run's uid is the overflow uid, owners that the namespace cannot map show as
  // that uid too: the kernel then tells which files are the run's own.
  bool runs_own(int directory, const char* name, const struct stat& file) const {
    if (file.st_uid != user_) return false;
    return !names_.unmapped(user_) || opens_as_its_owner(directory, name, file);
  }

  // Whether a directory on TMPDIR's way fails the rule that other programs' use of it by path needs.
  WalkStop distrusted(int directory, const struct stat& status, bool end) const {
    // An owner shown as the overflow uid may be one that the namespace cannot map: the host's root, or
    // anyone. The directories above TMPDIR are judged as root's would be, but TMPDIR itself must be
    // known to be the run's own or root's.
    const bool own = runs_own(directory, ".", status);
    const bool unmapped = !own && names_.unmapped(status.st_uid);
    if (unmapped && end) return WalkStop::UnmappedOwner;
    if (!unmapped && !own && status.st_uid != 0) return WalkStop::ForeignDirectory;
    // Only the owner, whom the rule above trusts, may move what others put in a sticky directory.
    if ((status.st_mode & S_ISVTX) != 0) return WalkStop::None;
    const Writers may_write = writers(directory, status, user_, names_);
    if (may_write.others) return WalkStop::OpenDirectory;
    if (may_write.owning_group && !owners_private_group(status.st_uid, status.st_gid, names_))
      return WalkStop::OpenDirectory;
    return WalkStop::None;
  }

  // What the current directory is, for the entries looked up in it.
  bool directory_status() {
    struct statfs system {};
    if (::fstat(current_.get(), &directory_) != 0 || ::fstatfs(current_.get(), &system) != 0) return fail(errno);
    in_proc_ = system.f_type == PROC_SUPER_MAGIC;
    in_sys_ = system.f_type == SYSFS_MAGIC;
    return true;
  }

  // Whether the link `name` in the current directory leads to an open file rather than by its text.
  bool magic_link(const std::string& name) {
    if (!in_proc_) return false;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, current_.get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return false;
    }
    if (errno == ELOOP) return true;
    // Where openat2 is missing or forbidden: only the links in the root of /proc ("self", "mounts")
    // are followed by their text.
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)
      return directory_.st_ino != proc_root_inode;
    return false;
  }

  // The descriptor `name` names when the current directory is this process's own fd directory.
  std::optional<int> own_descriptor(const std::string& name) {
    if (!in_proc_) return std::nullopt;
    const std::optional<int> number = descriptor_number(name);
    if (!number) return std::nullopt;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
      struct stat status {};
      if (::stat(own, &status) == 0 && same_file(status, directory_)) return number;
    }
    return std::nullopt;
  }

  // A lookup that failed for want of the entry, or in a loop of links, ends the walk too.
  bool end(WalkEnd how, const std::string& name) {
    error_ = 0;
    walk_.end = how;
    if (name.empty()) return true;
    walk_.final_directory = take_directory();
    walk_.final_name = name;
    return error_ == 0;
  }

  PathWalk& walk_;
  std::span<const int> caller_;
  std::vector<MadeDirectory>* made_;
  uid_t user_;
  UserNamespace names_;
  Descriptor current_;
  struct stat directory_ {};
  bool in_proc_ = false;
  bool in_sys_ = false;
  int links_ = 0;
  int error_ = 0;
};

}  // namespace

bool shared_directory(const struct stat& directory) { return (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

UserNamespace UserNamespace::current() {
  UserNamespace names;
  names.users_ = IdMap::read("/proc/self/uid_map", "/proc/sys/kernel/overflowuid");
  names.groups_ = IdMap::read("/proc/self/gid_map", "/proc/sys/kernel/overflowgid");
  return names;
}

UserNamespace::IdMap UserNamespace::IdMap::read(const char* map_path, const char* overflow_path) {
  // Where the overflow id cannot be read (/proc mounted with subset=pid has no /proc/sys), the kernel's
  // default; where the map cannot be read, it may not map every id, and no id is known outside.
  IdMap map{.partial = true, .overflow = default_overflow_id, .lines = {}};
  const std::optional<std::string> overflow_text = proc_text(overflow_path);
  const std::optional<std::vector<uint64_t>> overflow = overflow_text ? numbers_in(*overflow_text) : std::nullopt;
  if (overflow && overflow->size() == 1 && overflow->front() <= UINT32_MAX)
    map.overflow = static_cast<uint32_t>(overflow->front());
  const std::optional<std::string> map_text = proc_text(map_path);
  const std::optional<std::vector<uint64_t>> numbers = map_text ? numbers_in(*map_text) : std::nullopt;
  if (!numbers || numbers->size() % 3 != 0 ||
      std::ranges::any_of(*numbers, [](uint64_t number) { return number > UINT32_MAX; }))
    return map;
  uint64_t mapped = 0;
  for (std::size_t line = 0; line < numbers->size(); line += 3) {
    map.lines.push_back({static_cast<uint32_t>((*numbers)[line]), static_cast<uint32_t>((*numbers)[line + 1]),
                         static_cast<uint32_t>((*numbers)[line + 2])});
    mapped += (*numbers)[line + 2];
  }
  // The initial namespace maps every id that there is, all but -1: "0 0 4294967295".
  map.partial = mapped < UINT32_MAX;
  return map;
}

std::optional<uint32_t> UserNamespace::IdMap::outside(uint32_t id) const {
  if (unmapped(id)) return std::nullopt;
  for (const auto& [inside, first_outside, count] : lines)
    if (id >= inside && id - inside < count) return first_outside + (id - inside);
  return std::nullopt;
}

std::expected<std::vector<char>, int> read_access_acl(int file, const std::function<Descriptor()>& reopen) {
  const std::string path = fmt::format("/proc/self/fd/{}", file);
  Descriptor readable;
  if (::getxattr(path.c_str(), acl_attribute, nullptr, 0) < 0 && errno == ENOENT) {
    readable = reopen();
    if (!readable) return std::unexpected(errno);
  }
  const auto get = [&](void* value, std::size_t capacity) {
    return readable ? ::fgetxattr(readable.get(), acl_attribute, value, capacity)
                    : ::getxattr(path.c_str(), acl_attribute, value, capacity);
  };
  std::vector<char> acl;
  // The ACL may change between asking its size and reading it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t length = get(nullptr, 0);
    if (length < 0) {
      if (errno == ENODATA || errno == EOPNOTSUPP) return acl;
      return std::unexpected(errno);
    }
    if (static_cast<std::size_t>(length) > acl_size_limit) return std::unexpected(E2BIG);
    acl.resize(static_cast<std::size_t>(length));
    length = get(acl.data(), acl.size());
    if (length >= 0) {
      acl.resize(static_cast<std::size_t>(length));
      return acl;
    }
    if (errno != ERANGE) return std::unexpected(errno);
  }
  return std::unexpected(ERANGE);
}

std::expected<std::vector<char>, int> read_entry_acl(int directory, const std::string& name, int entry) {
  return read_access_acl(entry, [&] {
    struct stat resolved {};
    if (::fstat(entry, &resolved) != 0) return Descriptor();
    return open_entry(directory, name.c_str(), resolved);
  });
}

bool names_an_id_outside(std::span<const char> acl) {
  const std::optional<std::vector<AclEntry>> entries = acl_entries(acl);
  return entries && std::ranges::any_of(*entries, [](const AclEntry& entry) {
           return (entry.tag == acl_user || entry.tag == acl_group) && entry.id == acl_no_id;
         });
}

Result<PathWalk> walk_path(const std::filesystem::path& path, std::span<const int> caller_descriptors) {
  const std::string& text = path.native();
  const auto failed = [&](int code) { return std::unexpected(Error::io("create " + path.string(), code)); };
  if (text.empty()) return failed(ENOENT);
  if (text.size() >= PATH_MAX) return failed(ENAMETOOLONG);
  // "dir/" names a directory, which cannot take an output.
  if (text.back() == '/') return failed(EISDIR);

  PathWalk walk;
  Walker walker(walk, caller_descriptors);
  std::vector<std::string> parts = components(text);
  std::string last = std::move(parts.back());
  parts.pop_back();
  bool reached = walker.start(text.front() == '/');
  for (std::size_t i = 0; reached && i < parts.size(); ++i) reached = walker.enter(parts[i]);
  if (reached) {
    walk.directory = walker.take_directory();
    walk.name = last;
    if (walk.directory) walker.finish(std::move(last));
  }
  if (walk.stop != WalkStop::None) return walk;
  if (walker.error() != 0) return failed(walker.error());
  return walk;
}

Result<PathWalk> walk_directory(const std::filesystem::path& path, std::span<const int> caller_descriptors,
                                std::vector<MadeDirectory>& made) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return std::unexpected(Error::io("create directory " + path.string(), ENAMETOOLONG));
  PathWalk walk;
  Walker walker(walk, caller_descriptors, &made);
  // An empty path is the current directory, as the work directory's path then has no parent.
  bool reached = walker.start(!text.empty() && text.front() == '/');
  for (const std::string& part : components(text))
    if (reached) reached = walker.enter(part, true);
  if (reached) reached = walker.trust_up_to_the_root();
  if (walk.stop != WalkStop::None) return walk;
  if (reached) walk.directory = walker.take_directory();
  if (walker.error() != 0) return std::unexpected(Error::io("create directory " + path.string(), walker.error()));
  return walk;
}

std::string magic_link_text(const std::optional<int>& descriptor) {
  return descriptor ? fmt::format("descriptor {}", *descriptor) : "a link in /proc";
}

std::string stop_text(const PathWalk& walk) {
  switch (walk.stop) {
    case WalkStop::None: return {};
    case WalkStop::ForeignDescriptor:
      return fmt::format("leads to descriptor {}, which its caller did not open", *walk.descriptor);
    case WalkStop::ThroughMagicLink:
      return fmt::format("reaches a directory through {}; give the directory's own path",
                         magic_link_text(walk.descriptor));
    case WalkStop::Stranger:
      return fmt::format("reaches {}, an entry of another user (uid {}) in a shared directory", walk.entry,
                         walk.owner);
    case WalkStop::ForeignDirectory:
      return fmt::format("reaches {}, a directory of another user (uid {})", walk.entry, walk.owner);
    case WalkStop::OpenDirectory:
      return fmt::format("reaches {}, a directory that others may write into and that is not sticky", walk.entry);
    case WalkStop::UnmappedOwner:
      return fmt::format("reaches {}, a directory whose owner is outside this user namespace", walk.entry);
  }
  return {};
}

bool up_to_the_root(int directory, const std::function<bool(int, const struct stat&)>& visit) {
  Descriptor current(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  struct stat status {};
  if (!current || ::fstat(current.get(), &status) != 0) return false;
  for (;;) {
    if (!visit(current.get(), status)) return false;
    Descriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent || ::fstat(parent.get(), &above) != 0) return false;
    // The root is its own parent.
    if (same_file(above, status)) return true;
    current = std::move(parent);
    status = above;
  }
}

std::vector<int> open_descriptors() {
  std::vector<int> descriptors;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return descriptors;
  }
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory))
    if (const std::optional<int> number = descriptor_number(entry->d_name); number && *number != own)
      descriptors.push_back(*number);
  ::closedir(directory);
  std::ranges::sort(descriptors);
  return descriptors;
}

}  // namespace ipu_runtime::hestrel

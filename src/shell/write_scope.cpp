#include "shell/write_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "domain/contracts/held_commit.hpp"
#include "domain/contracts/temporary_file.hpp"

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;
using domain::contracts::FolderIdentity;
using domain::contracts::HeldFolder;

// A folder deeper than this below the root is taken for a loop of mounts: it cannot be checked.
constexpr int kMaxFolderDepth = 4096;

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// The path as the page's error shows it: a NUL byte spelled out, so the text is not cut at it.
std::string shown(const fs::path& path) {
  std::string text;
  for (const char c : path.native()) {
    if (c == '\0') {
      text += "\\0";
    } else {
      text += c;
    }
  }
  return text;
}

std::optional<fs::path> normal_absolute(const fs::path& path) {
  if (!path.is_absolute() || holds_nul(path)) return std::nullopt;
  fs::path normal = path.lexically_normal();
  // "/a/b/" names the same place as "/a/b".
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool is_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// Where `path` really lies: its links followed as far as they exist, the rest kept as written.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  if (error || real.empty()) return path;
  if (!real.has_filename() && real != real.root_path()) real = real.parent_path();
  return real;
}

bool is_at_or_below(const fs::path& path, const fs::path& folder) { return path == folder || is_below(path, folder); }

std::string os_error_text(int error) { return std::strerror(error); }

std::string protected_text(const fs::path& path, const fs::path& folder) {
  return "forbidden path: " + shown(path) + " lies inside " + folder.string() +
         ", which holds Vellumry's or an agent's own files and is never written";
}

std::string failed_text(const fs::path& path, const std::string& reason) {
  return "failed to write " + shown(path) + ": " + reason;
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// Creating a temporary file gives up after this many names that were all taken.
constexpr int kTemporaryNameAttempts = 8;

// A new file in `folder` for a write, of a fresh name that does not grow with the target's, so a
// target of the longest name a folder admits can still be written. Created exclusively and never
// through a link: nothing already there is opened, truncated or removed. Readable by the user
// alone until it is finished. The descriptor, or -1 with errno.
int create_temporary(int folder, std::string& temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = ".vellumry.part-" + domain::contracts::random_name_part();
    const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

std::optional<HeldFolder> held_or_none(const fs::path& folder) {
  auto held = HeldFolder::open(folder);
  if (!held) return std::nullopt;
  return std::move(*held);
}

bool is_folder_pick(PickKind kind) { return kind != PickKind::SavedFile; }

}  // namespace

void WriteScope::add_entry(PickKind kind, fs::path normal, std::optional<HeldFolder> folder) {
  std::lock_guard lock(mutex_);
  // Each folder is held by one handle however often it is picked, and each place is listed once,
  // as last picked: a long session of exports into the same few folders holds few descriptors.
  if (folder) {
    const auto same = std::ranges::find_if(entries_, [&](const Entry& entry) {
      return entry.folder && entry.folder->identity() == folder->identity();
    });
    if (same != entries_.end()) folder = same->folder;
  }
  std::erase_if(entries_, [&](const Entry& entry) { return entry.kind == kind && entry.path == normal; });
  entries_.push_back(Entry{kind, std::move(normal), std::move(folder)});
}

void WriteScope::allow_file(const fs::path& path) {
  if (auto normal = normal_absolute(path)) {
    auto folder = held_or_none(normal->parent_path());
    add_entry(PickKind::SavedFile, std::move(*normal), std::move(folder));
  }
}

void WriteScope::allow_folder(const fs::path& path, bool recursive) {
  if (auto normal = normal_absolute(path)) {
    auto folder = held_or_none(*normal);
    add_entry(recursive ? PickKind::RecursiveFolder : PickKind::Folder, std::move(*normal), std::move(folder));
  }
}

void WriteScope::protect_folder(const fs::path& folder) {
  if (auto normal = normal_absolute(folder)) {
    const auto held = held_or_none(*normal);
    std::lock_guard lock(mutex_);
    protected_.push_back(Protected{std::move(*normal),
                                   held ? std::optional<FolderIdentity>(held->identity()) : std::nullopt});
  }
}

std::optional<domain::contracts::StructuredError> WriteScope::admit_picked(std::span<const std::string> paths,
                                                                          PickKind kind) {
  std::vector<std::pair<fs::path, std::optional<HeldFolder>>> picked;
  for (const auto& path : paths) {
    if (auto folder = protected_folder_of(path)) return protected_target_error(*folder);
    const auto normal = normal_absolute(path);
    if (!normal) continue;
    // Held now, checked as held: what is written later goes through this very handle.
    auto folder = held_or_none(is_folder_pick(kind) ? *normal : normal->parent_path());
    if (folder) {
      if (auto refused = check_output_folder(*folder); !refused) return std::move(refused.error());
    }
    picked.emplace_back(*normal, std::move(folder));
  }
  for (auto& [normal, folder] : picked) add_entry(kind, std::move(normal), std::move(folder));
  return std::nullopt;
}

std::vector<std::pair<FolderIdentity, fs::path>> WriteScope::protected_identities() const {
  std::vector<Protected> named;
  {
    std::lock_guard lock(mutex_);
    named = protected_;
  }
  std::vector<std::pair<FolderIdentity, fs::path>> identities;
  for (const auto& folder : named) {
    if (folder.identity) identities.emplace_back(*folder.identity, folder.path);
    // A folder may be made, or a link on its path changed, after it was protected.
    if (const auto now = held_or_none(folder.path)) identities.emplace_back(now->identity(), folder.path);
  }
  return identities;
}

std::expected<std::optional<fs::path>, int> WriteScope::protected_folder_holding(const HeldFolder& folder) const {
  const auto identities = protected_identities();
  if (identities.empty()) return std::nullopt;
  std::optional<std::vector<MountEntry>> mounts;  // read when the walk first leaves a mount
  HeldFolder current = folder;
  auto current_mount = lookups_.mount_id(current);
  if (!current_mount) return std::unexpected(current_mount.error());
  for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
    for (const auto& [identity, path] : identities) {
      if (identity == current.identity()) return path;
    }
    auto parent = lookups_.parent(current);
    if (!parent) return std::unexpected(parent.error());
    const bool at_root = parent->identity() == current.identity();
    std::expected<std::uint64_t, int> parent_mount = *current_mount;
    if (!at_root) parent_mount = lookups_.mount_id(*parent);
    if (!parent_mount) return std::unexpected(parent_mount.error());
    if (at_root || *parent_mount != *current_mount) {
      // `current` is the root of its mount: ".." has left what the mount shows at its mount point.
      if (!mounts) {
        const auto text = lookups_.mountinfo();
        if (!text) return std::unexpected(text.error());
        auto parsed = parse_mountinfo(*text);
        if (!parsed) return std::unexpected(parsed.error());
        mounts = std::move(*parsed);
      }
      auto shown = protected_folder_shown_by(*mounts, *current_mount, folder);
      if (!shown || *shown) return shown;
    }
    if (at_root) return std::nullopt;
    current = std::move(*parent);
    current_mount = *parent_mount;
  }
  return std::unexpected(ELOOP);
}

std::expected<std::optional<fs::path>, int> WriteScope::protected_folder_shown_by(const std::vector<MountEntry>& mounts,
                                                                                  std::uint64_t mount_id,
                                                                                  const HeldFolder& folder) const {
  const MountEntry* mount = find_mount(mounts, mount_id);
  if (mount == nullptr) return std::unexpected(ENOENT);  // unmounted meanwhile, or not ours to see
  std::vector<Protected> named;
  {
    std::lock_guard lock(mutex_);
    named = protected_;
  }
  if (mount->root != mount->root.root_path()) {
    // A bind mount shows a folder of its file system: inside a protected folder, or that folder
    // itself, when the protected folder lies on that file system at or above it.
    for (const auto& guarded : named) {
      const auto held = held_or_none(guarded.path);
      if (!held) continue;  // not there (yet): nothing of it can be shown
      const auto guarded_mount = lookups_.mount_id(*held);
      if (!guarded_mount) return std::unexpected(guarded_mount.error());
      const MountEntry* on = find_mount(mounts, *guarded_mount);
      const fs::path real = resolved(guarded.path);
      if (on == nullptr || !is_at_or_below(real, on->mount_point)) return std::unexpected(ENOENT);
      const fs::path inside = (on->root / real.lexically_relative(on->mount_point)).lexically_normal();
      if (on->device == mount->device && is_at_or_below(normal_absolute(mount->root).value_or(mount->root),
                                                        normal_absolute(inside).value_or(inside))) {
        return guarded.path;
      }
    }
  }
  if (mount->type.starts_with("fuse") && fs::path(mount->source).is_absolute()) {
    // A FUSE view of a local folder (bindfs and the like, which name it as their source): the
    // picked folder is that folder's counterpart below it.
    std::error_code error;
    const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), error);
    if (error || !is_at_or_below(at, mount->mount_point)) return std::unexpected(error ? error.value() : ENOENT);
    const fs::path shown = fs::path(mount->source) / at.lexically_relative(mount->mount_point);
    if (auto guarded = protected_folder_of(shown.lexically_normal())) return guarded;
  }
  return std::nullopt;
}

std::optional<fs::path> WriteScope::protected_folder_of(const fs::path& path) const {
  const auto normal = normal_absolute(path);
  if (!normal) return std::nullopt;
  std::vector<Protected> folders;
  {
    std::lock_guard lock(mutex_);
    folders = protected_;
  }
  // Links are resolved at every check, not once: a folder may be made, or a link changed,
  // after it was protected.
  const fs::path real = resolved(*normal);
  for (const auto& folder : folders) {
    if (is_at_or_below(*normal, folder.path) || is_at_or_below(real, resolved(folder.path))) return folder.path;
  }
  return std::nullopt;
}

bool WriteScope::allows_folder(const fs::path& folder) const {
  const auto normal = normal_absolute(folder);
  if (!normal || protected_folder_of(*normal)) return false;
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_, [&](const Entry& entry) {
    return is_folder_pick(entry.kind) && entry.path == *normal;
  });
}

bool WriteScope::allows(const fs::path& path) const {
  const auto normal = normal_absolute(path);
  if (!normal || protected_folder_of(*normal)) return false;
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_, [&](const Entry& entry) {
    return entry.path == *normal || (entry.kind == PickKind::RecursiveFolder && is_below(*normal, entry.path));
  });
}

std::expected<WriteTarget, std::string> WriteScope::write_target(const fs::path& path) const {
  // The system's calls would end the name at the NUL and write another file.
  if (holds_nul(path)) return std::unexpected("forbidden path: " + shown(path) + " holds a NUL byte");
  const auto normal = normal_absolute(path);
  if (!normal) {
    return std::unexpected("forbidden path: " + path.string() +
                           " is not in the write scope; pick it in a file dialog first");
  }
  if (const auto folder = protected_folder_of(*normal)) return std::unexpected(protected_text(*normal, *folder));

  std::optional<Entry> match;
  {
    std::lock_guard lock(mutex_);
    // The latest pick of a name is what the user chose last under it.
    for (auto entry = entries_.rbegin(); entry != entries_.rend() && !match; ++entry) {
      if (entry->path == *normal || (entry->kind == PickKind::RecursiveFolder && is_below(*normal, entry->path))) {
        match = *entry;
      }
    }
  }
  if (!match) {
    return std::unexpected("forbidden path: " + normal->string() +
                           " is not in the write scope; pick it in a file dialog first");
  }
  if (is_folder_pick(match->kind) && match->path == *normal) return std::unexpected(normal->string() + " is a directory");
  if (!match->folder) return std::unexpected(failed_text(*normal, os_error_text(ENOENT)));

  WriteTarget target{*match->folder, normal->filename().string()};
  if (match->kind == PickKind::RecursiveFolder) {
    // Each folder between the pick and the file is entered by its handle, never through a link.
    const fs::path inside = normal->lexically_relative(match->path);
    std::vector<std::string> components;
    for (const auto& component : inside) components.push_back(component.string());
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      auto next = target.folder.open_subfolder(components[i]);
      if (!next) return std::unexpected(failed_text(*normal, os_error_text(next.error())));
      target.folder = std::move(*next);
    }
  }
  const auto holder = protected_folder_holding(target.folder);
  if (!holder) return std::unexpected(failed_text(*normal, os_error_text(holder.error())));
  if (*holder) return std::unexpected(protected_text(*normal, **holder));
  return target;
}

std::expected<HeldFolder, domain::contracts::StructuredError> WriteScope::held_output_folder(
    const fs::path& folder) const {
  const auto normal = normal_absolute(folder);
  if (!normal) return std::unexpected(folder_not_chosen_error());
  if (const auto held = protected_folder_of(*normal)) return std::unexpected(protected_target_error(*held));
  std::optional<HeldFolder> picked;
  {
    std::lock_guard lock(mutex_);
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
      if (is_folder_pick(entry->kind) && entry->path == *normal) {
        picked = entry->folder;
        break;
      }
    }
  }
  if (!picked || picked->removed()) return std::unexpected(folder_not_chosen_error());
  if (auto writable = check_output_folder(*picked); !writable) return std::unexpected(std::move(writable.error()));
  return *picked;
}

std::expected<void, domain::contracts::StructuredError> WriteScope::check_output_folder(
    const HeldFolder& folder) const {
  const auto holder = protected_folder_holding(folder);
  // Which folders hold it cannot be told, because one on the way up cannot be entered: nothing
  // can be written there either.
  if (!holder) return std::unexpected(unwritable_folder_error(holder.error()));
  if (*holder) return std::unexpected(protected_target_error(**holder));
  return {};
}

FolderLookups FolderLookups::standard() {
  return FolderLookups{.parent = [](const HeldFolder& folder) { return folder.parent(); },
                       .mountinfo = read_mountinfo,
                       .mount_id = [](const HeldFolder& folder) { return mount_id_of(folder.fd()); }};
}

domain::contracts::StructuredError unwritable_folder_error(int error) {
  return domain::contracts::StructuredError("application.batch_export_write_failed", "application",
                                            domain::contracts::ErrorCategory::Io,
                                            "The batch export file could not be written", true)
      .with_detail("io_reason", os_error_text(error) + " (os error " + std::to_string(error) + ")");
}

domain::contracts::StructuredError protected_target_error(const fs::path& folder) {
  return domain::contracts::StructuredError(
             "application.export_target_protected", "application",
             domain::contracts::ErrorCategory::Permission,
             "Exports cannot be written into Vellumry's own folders or an agent's folders", false)
      .with_detail("protected_folder", folder.string());
}

domain::contracts::StructuredError folder_not_chosen_error() {
  return domain::contracts::StructuredError(
      "application.batch_export_directory_not_chosen", "application",
      domain::contracts::ErrorCategory::Permission,
      "The batch export output directory must be chosen in the folder dialog", false);
}

std::vector<fs::path> agent_folders(std::span<const fs::path> read_folders, const fs::path& home) {
  const fs::path home_normal = normal_absolute(home).value_or(home);
  std::vector<fs::path> folders;
  for (const auto& read : read_folders) {
    const auto normal = normal_absolute(read);
    if (!normal) continue;
    const fs::path parent = normal->parent_path();
    const bool parent_too_wide = parent == *normal || is_at_or_below(home_normal, parent);
    fs::path folder = parent_too_wide ? *normal : parent;
    if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
  }
  return folders;
}

std::expected<void, std::string> write_scoped_file(const WriteScope& scope, const fs::path& path,
                                                   std::span<const std::uint8_t> bytes,
                                                   const ScopedWriteSteps& steps) {
  auto target = scope.write_target(path);
  if (!target) return std::unexpected(target.error());
  if (steps.after_check) steps.after_check();
  const fs::path shown_path = path.lexically_normal();
  const int folder = target->folder.fd();
  struct stat status;
  if (::fstatat(folder, target->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
    return std::unexpected(shown_path.string() + " is a directory");
  }

  std::string temporary;
  const int fd = create_temporary(folder, temporary);
  if (fd < 0) return std::unexpected(failed_text(shown_path, os_error_text(errno)));
  struct stat created;
  std::expected<void, std::string> written;
  if (::fstat(fd, &created) != 0) written = std::unexpected(os_error_text(errno));
  if (written && steps.after_create) steps.after_create();
  if (written) written = write_all(fd, bytes);
  if (written && ::fchmod(fd, domain::contracts::new_file_mode()) != 0) written = std::unexpected(os_error_text(errno));
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
  if (!written) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(failed_text(shown_path, written.error()));
  }
  if (steps.before_commit) steps.before_commit();

  // The held folder may have been moved meanwhile: it is asked again around the rename.
  std::string refusal;
  const auto still_writable = [&] {
    const auto holder = scope.protected_folder_holding(target->folder);
    if (holder && !*holder) return true;
    refusal = holder ? protected_text(shown_path, **holder) : failed_text(shown_path, os_error_text(holder.error()));
    return false;
  };
  const auto committed = domain::contracts::commit_temporary(target->folder, temporary, target->name,
                                                             {created.st_dev, created.st_ino}, true, still_writable,
                                                             steps.commit_calls);
  if (!committed) {
    const std::string reason = os_error_text(committed.error().error);
    if (committed.error().step == domain::contracts::CommitFailure::Step::TakeBack) {
      return std::unexpected(refusal + "; the file written there could not be taken back: " + reason);
    }
    return std::unexpected(failed_text(shown_path, reason));
  }
  if (*committed == domain::contracts::CommitOutcome::Refused) return std::unexpected(refusal);
  if (*committed == domain::contracts::CommitOutcome::TargetAppeared) {
    return std::unexpected(failed_text(shown_path, os_error_text(EEXIST)));  // only a write that does not replace
  }
  return {};
}

}  // namespace vellumry::shell

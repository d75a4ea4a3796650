// The file-system plug-in's write scope: the page may write a file only at a path the user
// picked in a native dialog during this run. A picked save path admits that file; a picked
// folder admits the folder itself, and with recursive access everything below it. A file picked
// to open is picked for reading and admits nothing. The scope starts empty and is never kept
// across runs.
//
// What the user picked is held, not its name: each picked folder (and the folder of each picked
// file) is opened once, when it is picked, and every write goes through that handle. A folder
// renamed away and replaced by a link, or a link on its path re-pointed, then changes nothing:
// the write lands where the user chose or fails. Folders below a recursive pick are walked one
// component at a time, never through a link.
//
// Some folders are never written, whatever was picked: the program's own (its databases, the
// web view's storage) and the agents' (their transcripts and settings). A path inside one of
// them, also one that reaches it through a symbolic link, is refused at the dialog and again at
// the write, and so is a held folder that lies in one of them now, whatever its name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/held_commit.hpp"
#include "domain/contracts/held_folder.hpp"
#include "shell/mount_table.hpp"

namespace vellumry::shell {

// Where one write goes: a held folder and the name of the file in it.
struct WriteTarget {
  domain::contracts::HeldFolder folder;
  std::string name;
};

// What a dialog answered with, as it joins the scope.
enum class PickKind { SavedFile, Folder, RecursiveFolder };

// What the scope asks the system about folders; replaceable so that tests can fail a step.
struct FolderLookups {
  // The folder `folder` lies in now; an errno when it cannot be entered.
  std::function<std::expected<domain::contracts::HeldFolder, int>(const domain::contracts::HeldFolder&)> parent;
  // The text of the process's mount table (mountinfo), or an errno.
  std::function<std::expected<std::string, int>()> mountinfo;
  // The id of the mount `folder` lies on, as the mount table lists it, or an errno.
  std::function<std::expected<std::uint64_t, int>(const domain::contracts::HeldFolder&)> mount_id;
  // HeldFolder::parent, /proc/self/mountinfo and the kernel's mount id of the handle.
  static FolderLookups standard();
};

class WriteScope {
 public:
  WriteScope() : WriteScope(FolderLookups::standard()) {}
  explicit WriteScope(FolderLookups lookups) : lookups_(std::move(lookups)) {}

  // Each holds what it admits from now on; a place that cannot be opened is admitted by name
  // only, and nothing can be written through it.
  void allow_file(const std::filesystem::path& path);
  void allow_folder(const std::filesystem::path& path, bool recursive);
  void protect_folder(const std::filesystem::path& folder);

  // Admits the places a dialog answered with, each held from now on, unless one of them lies in
  // a protected folder ("application.export_target_protected" naming it) or cannot be told from
  // one because a folder on its way up cannot be entered (unwritable_folder_error): then none is
  // admitted and that is answered.
  std::optional<domain::contracts::StructuredError> admit_picked(std::span<const std::string> paths, PickKind kind);

  // Only absolute paths can be admitted; ".." and "." are resolved lexically first, so a
  // path cannot climb out of a folder it names. A protected path is never admitted.
  bool allows(const std::filesystem::path& path) const;

  // Whether `folder` itself was picked in the folder dialog (the place a batch export writes
  // into), whatever its access below.
  bool allows_folder(const std::filesystem::path& folder) const;

  // The protected folder that holds `path` (or is it), when there is one. Symbolic links of
  // the path and of the protected folders are followed as far as they exist.
  std::optional<std::filesystem::path> protected_folder_of(const std::filesystem::path& path) const;

  // The protected folder that holds `folder` now (or is it), found by identity from the folder up
  // through its parents, whatever names lead there, and at each mount left on the way by where
  // the mount table says that mount's folder really lies (a bind mount, or a FUSE view of a local
  // folder, shows a folder that ".." does not lead up from); an errno when a parent cannot be
  // opened or a mount on the way cannot be told.
  std::expected<std::optional<std::filesystem::path>, int> protected_folder_holding(
      const domain::contracts::HeldFolder& folder) const;

  // The held folder and file name a write to `path` goes through, checked against the protected
  // folders; else the text the page shows.
  std::expected<WriteTarget, std::string> write_target(const std::filesystem::path& path) const;

  // The folder a batch export named `folder` writes into: the one held since it was picked in
  // the folder dialog. "application.batch_export_directory_not_chosen" when it was not picked (or
  // has been removed since), "application.export_target_protected" when it lies in a protected
  // folder.
  std::expected<domain::contracts::HeldFolder, domain::contracts::StructuredError> held_output_folder(
      const std::filesystem::path& folder) const;
  // "application.export_target_protected" when a held output folder lies in a protected folder
  // now; unwritable_folder_error when that cannot be told.
  std::expected<void, domain::contracts::StructuredError> check_output_folder(
      const domain::contracts::HeldFolder& folder) const;

 private:
  struct Entry {
    PickKind kind;
    std::filesystem::path path;  // absolute, normal
    // The picked folder, or the folder of a picked file; none when it could not be opened.
    std::optional<domain::contracts::HeldFolder> folder;
  };
  struct Protected {
    std::filesystem::path path;
    std::optional<domain::contracts::FolderIdentity> identity;  // when it existed when protected
  };
  void add_entry(PickKind kind, std::filesystem::path normal,
                 std::optional<domain::contracts::HeldFolder> folder);
  // Each protected folder as it was held and as its name leads now.
  std::vector<std::pair<domain::contracts::FolderIdentity, std::filesystem::path>> protected_identities() const;
  // The protected folder that mount `mount_id` shows (or a folder in it), where the walk up from
  // `folder` leaves that mount.
  std::expected<std::optional<std::filesystem::path>, int> protected_folder_shown_by(
      const std::vector<MountEntry>& mounts, std::uint64_t mount_id, const domain::contracts::HeldFolder& folder) const;

  FolderLookups lookups_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // in the order they were picked
  std::vector<Protected> protected_;
};

// "application.export_target_protected": the user picked a place inside a protected folder.
domain::contracts::StructuredError protected_target_error(const std::filesystem::path& folder);
// "application.batch_export_write_failed" with the system's reason ("io_reason"): nothing can be
// written into a folder because it, or a folder it lies in, cannot be entered.
domain::contracts::StructuredError unwritable_folder_error(int error);
// "application.batch_export_directory_not_chosen": a batch export names a folder that was not
// picked in the folder dialog during this run.
domain::contracts::StructuredError folder_not_chosen_error();

// The folder an agent keeps its files in, for each folder of it that we read: the parent
// (~/.codex for ~/.codex/sessions), or the read folder itself where the parent is the home
// folder or above it.
std::vector<std::filesystem::path> agent_folders(std::span<const std::filesystem::path> read_folders,
                                                 const std::filesystem::path& home);

// Points inside one scoped write, for tests that change the folders at the worst moment.
struct ScopedWriteSteps {
  std::function<void()> after_check;    // the target is found and checked; nothing is created yet
  std::function<void()> after_create;   // the temporary file is created; nothing is written yet
  std::function<void()> before_commit;  // the temporary file is written and closed
  // The rename and what takes a file back; the calls themselves are the points between the
  // folder's last checks and the rename.
  domain::contracts::CommitCalls commit_calls = domain::contracts::CommitCalls::standard();
};

// Writes `bytes` to `path` when the scope admits it: into a temporary file beside the target,
// then renamed over it, both through the held folder, so a failed write never leaves a
// truncated file behind. The file is the user's alone while it is written; finished, it takes the
// mode the umask gives new files. The folder is checked again just before the rename and after
// it: moved meanwhile into a protected folder, it keeps nothing of the write, and a file there
// that the write replaced is put back. The error is the text the page shows.
std::expected<void, std::string> write_scoped_file(const WriteScope& scope,
                                                   const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes,
                                                   const ScopedWriteSteps& steps = {});

}  // namespace vellumry::shell

// HeldFolder: a folder held by an open handle rather than by its name. A write made relative to
// the handle lands in the folder that was opened, wherever it has been moved since and whatever
// now has its old name (a link put in its place, a link on the way re-pointed). Copies share
// the one handle; it is closed with the last copy.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

namespace vellumry::domain::contracts {

// Which folder a handle holds: its device and inode.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

class HeldFolder {
 public:
  // The folder `path` names now, its links followed as the user saw it in a dialog. The error is
  // the errno of the open (ENOTDIR when it is no folder).
  static std::expected<HeldFolder, int> open(const std::filesystem::path& path);

  // The subfolder `name` (one path component) of this folder, never through a symbolic link.
  std::expected<HeldFolder, int> open_subfolder(std::string_view name) const;
  // The folder this one lies in now; the root folder is its own parent.
  std::expected<HeldFolder, int> parent() const;

  // For the *at calls: valid as long as this object (or a copy) lives.
  int fd() const { return handle_->fd; }
  FolderIdentity identity() const { return identity_; }
  // Whether the folder has been removed since it was opened (writes into it would fail).
  bool removed() const;

 private:
  struct Handle {
    explicit Handle(int descriptor) : fd(descriptor) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
    int fd;
  };
  static std::expected<HeldFolder, int> hold(int fd);
  HeldFolder(std::shared_ptr<const Handle> handle, FolderIdentity identity)
      : handle_(std::move(handle)), identity_(identity) {}

  std::shared_ptr<const Handle> handle_;
  FolderIdentity identity_;
};

// Whether `name` can name an entry of a folder by itself: not empty, not "." or "..", no "/"
// and no NUL byte.
bool is_single_component(std::string_view name);

}  // namespace vellumry::domain::contracts

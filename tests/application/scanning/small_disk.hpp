// A real small disk for tests of a full data folder: a tmpfs of a given size mounted on a fresh
// temporary folder, in a mount namespace of the test process's own, so that nothing outside
// the process sees it. Mounting needs root (CI runs as root in a container) or a new user
// namespace; where neither is allowed, `unavailable` says why and the test skips.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vellumry::application::testing {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    if (auto entered = enter_private_mounts()) {
      unavailable_ = *entered;
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "vellumry-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      unavailable_ = "no temporary folder: " + std::string(std::strerror(errno));
      return;
    }
    path_ = pattern;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      unavailable_ = "tmpfs cannot be mounted: " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::optional<std::string>& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return path_; }

  // Makes room (or takes it away) without touching what is stored.
  bool resize(const std::string& size) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

  // Writes `file` until the disk refuses more: what another program filling the disk does.
  bool fill(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    const std::string byte(1, 'f');
    out.clear();
    while (out.write(byte.data(), 1) && out.flush()) {
    }
    return std::filesystem::space(path_).available == 0;
  }

 private:
  // The test process's own mount namespace, with nothing propagating back to the host's.
  static std::optional<std::string> enter_private_mounts() {
    static const std::optional<std::string> entered = []() -> std::optional<std::string> {
      if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
          return "no mount namespace: " + std::string(std::strerror(errno));
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "mounts cannot be made private: " + std::string(std::strerror(errno));
      }
      return std::nullopt;
    }();
    return entered;
  }

  std::filesystem::path path_;
  std::optional<std::string> unavailable_;
  bool mounted_ = false;
};

}  // namespace vellumry::application::testing

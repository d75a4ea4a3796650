// The folders of one indexing pass's source files, held open so that a look at a file resolves
// only its name, in its folder, rather than its whole path. A folder is opened at the first look
// into it and closed when the pass ends. A held folder renamed or replaced since it was opened
// still answers for the folder it was: for the file the listing saw, not for what the path names
// now. Its answers are therefore taken only where they say "as listed", which leaves the listed
// file's rows as the catalogue says; the caller takes any other answer (gone, changed, not
// inspectable) again by path before it acts on it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellumry::application {

// Folders held at once: enough for the projects (or days) of a large history, few enough to leave
// the process's descriptors to the store and the readers. Folders beyond it are looked into by path.
inline constexpr std::size_t kHeldFoldersPerPass = 128;

class HeldFolders {
 public:
  explicit HeldFolders(std::size_t capacity = kHeldFoldersPerPass) : capacity_(capacity) {}
  ~HeldFolders();
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // stat(2), following links, of the file `relative` (a path below `root` as the listing wrote
  // it) through its held folder: 0 or the errno. Nothing when the folder cannot be held (it could
  // not be opened, or as many as the capacity are held): the caller looks by path.
  std::optional<int> inspect(const std::filesystem::path& root, const std::string& relative,
                             struct stat& metadata);

  std::size_t held() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Folders = std::unordered_map<std::string, int, TextHash, std::equal_to<>>;  // -> descriptor
  struct Root {
    std::string path;
    Folders folders;  // by their path below the root ("" for the root itself)
  };

  // The descriptor of the held folder `below` of `root`, opened at its first look; -1 when it
  // cannot be held.
  int folder(Root& root, std::string_view below);

  std::size_t capacity_;
  std::size_t held_ = 0;
  std::vector<Root> roots_;
};

}  // namespace vellumry::application

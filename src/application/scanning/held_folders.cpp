/*
 * Reads file metadata through folder descriptors that stay open, grouped by root. inspect splits
 * the relative path at its last slash, gets the descriptor for the front part from folder, and
 * looks up the name alone in it. held_ counts descriptors across all roots against one capacity,
 * and the destructor closes them.
 */
#include "application/scanning/held_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vellumry::application {

HeldFolders::~HeldFolders() {
  for (Root& root : roots_) {
    for (auto& [below, descriptor] : root.folders) ::close(descriptor);
  }
}

std::size_t HeldFolders::held() const { return held_; }

int HeldFolders::folder(Root& root, std::string_view below) {
  // Checked before the capacity, so folders already held keep answering once the limit is reached.
  if (auto found = root.folders.find(below); found != root.folders.end()) return found->second;
  if (held_ >= capacity_) return -1;
  std::string path = root.path;
  if (!below.empty()) {
    if (path.empty() || path.back() != '/') path += '/';
    path += below;
  }
  // Not kept when it cannot be opened: the folder may appear later in the pass.
  const int descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  ++held_;
  root.folders.emplace(std::string(below), descriptor);
  return descriptor;
}

std::optional<int> HeldFolders::inspect(const std::filesystem::path& root, const std::string& relative,
                                        struct stat& metadata) {
  const std::string_view text = relative;
  // "a/b.txt" splits into "a" and "b.txt"; "b.txt" alone leaves `below` empty, which stands for
  // the root.
  const std::size_t slash = text.rfind('/');
  const std::string_view below = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // A trailing slash leaves an empty name.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  Root* held_root = nullptr;
  for (Root& candidate : roots_) {
    if (candidate.path == root.native()) held_root = &candidate;
  }
  if (held_root == nullptr) held_root = &roots_.emplace_back(Root{root.native(), {}});
  const int held = folder(*held_root, below);
  if (held < 0) return std::nullopt;
  // The name ends the relative path, so its text ends where the string's does.
  const char* name_text = relative.c_str() + (relative.size() - name.size());
  return ::fstatat(held, name_text, &metadata, 0) == 0 ? 0 : errno;
}

}  // namespace vellumry::application

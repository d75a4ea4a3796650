/*
 * Keeps a process-wide list of injected errnos and answers, for a path about to be opened or
 * inspected, which one applies. The scoped objects append an entry when constructed and drop the
 * last one when destroyed; lookups scan from the oldest entry, so the first match wins. Folder
 * faults match by path prefix, file faults only by an equal path. One mutex guards both the fault
 * list and the record of opened paths, and two atomics let lookups return before locking when
 * neither is in use.
 */
#include "infrastructure/parsing/folder_faults.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumry::infrastructure::parsing {
namespace {

struct Fault {
  std::filesystem::path folder;  // or the file, for a file fault
  int errno_value;
  bool file = false;
};

// Mirrors whether faults() is non-empty. It is written only under faults_mutex but read without
// it, as the early exit of the lookups.
std::atomic<bool> any_fault{false};
std::atomic<int> recorders{0};
std::vector<std::filesystem::path>& recorded() {
  static std::vector<std::filesystem::path> paths;
  return paths;
}
std::mutex faults_mutex;
std::vector<Fault>& faults() {
  static std::vector<Fault> installed;
  return installed;
}

// True when `path` is `folder` itself (`or_self`) or lies below it, compared textually as the
// walk builds its paths (the root joined with names).
bool at_or_below(std::string_view path, std::string_view folder, bool or_self) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (!path.starts_with(folder)) return false;
  if (path.size() == folder.size()) return or_self;
  // The byte after the prefix must be a separator: "/a/b" covers "/a/b/c" but not "/a/bc". The
  // root needs its own test, since in "/x" the byte at index 1 is already 'x'.
  return path[folder.size()] == '/' || folder == "/";
}

int lookup(const std::filesystem::path& path, bool or_self) {
  if (!any_fault.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(faults_mutex);
  for (const Fault& fault : faults()) {
    if (!fault.file && at_or_below(path.native(), fault.folder.native(), or_self)) {
      return fault.errno_value;
    }
  }
  return 0;
}

void install(Fault fault) {
  std::lock_guard lock(faults_mutex);
  faults().push_back(std::move(fault));
  any_fault.store(true);
}

// Faults are scoped, so the last one installed is the first removed.
void remove_last() {
  std::lock_guard lock(faults_mutex);
  // Removes by position, whichever object is being destroyed, so faults of both kinds must end in
  // the reverse order of their creation.
  faults().pop_back();
  any_fault.store(!faults().empty());
}

}  // namespace

ScopedFolderFault::ScopedFolderFault(std::filesystem::path folder, int errno_value) {
  install({std::move(folder), errno_value, false});
}

ScopedFolderFault::~ScopedFolderFault() { remove_last(); }

ScopedFileFault::ScopedFileFault(std::filesystem::path file, int errno_value) {
  install({std::move(file), errno_value, true});
}

ScopedFileFault::~ScopedFileFault() { remove_last(); }

int injected_folder_open_fault(const std::filesystem::path& path) { return lookup(path, true); }

ScopedOpenRecorder::ScopedOpenRecorder() {
  std::lock_guard lock(faults_mutex);
  // Only the outermost recorder clears the list; a nested one also sees the paths recorded before
  // it.
  if (recorders++ == 0) recorded().clear();
}

ScopedOpenRecorder::~ScopedOpenRecorder() { --recorders; }

std::vector<std::filesystem::path> ScopedOpenRecorder::opened() const {
  std::lock_guard lock(faults_mutex);
  return recorded();
}

int injected_file_open_fault(const std::filesystem::path& path) {
  if (!any_fault.load(std::memory_order_relaxed) && recorders.load(std::memory_order_relaxed) == 0) return 0;
  std::lock_guard lock(faults_mutex);
  // Recorded before the faults are searched, so an open that is about to be refused still counts.
  if (recorders.load() > 0) recorded().push_back(path);
  for (const Fault& fault : faults()) {
    if (fault.file && fault.folder == path) return fault.errno_value;
  }
  return 0;
}

int injected_file_fault(const std::filesystem::path& path) {
  if (!any_fault.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(faults_mutex);
  for (const Fault& fault : faults()) {
    if (fault.file && fault.folder == path) return fault.errno_value;
  }
  return 0;
}

int injected_file_fault(std::string_view path) {
  if (!any_fault.load(std::memory_order_relaxed)) return 0;
  return injected_file_fault(std::filesystem::path(path));
}

int injected_path_fault(const std::filesystem::path& path) { return lookup(path, false); }

bool faults_installed() { return any_fault.load(std::memory_order_relaxed); }

int inspect_path(const std::filesystem::path& path, bool follow_links, struct stat& metadata) {
  // An injected errno returns before `metadata` is written, so callers may read it only after a 0.
  if (const int injected = injected_path_fault(path)) return injected;
  const int result = follow_links ? ::stat(path.c_str(), &metadata) : ::lstat(path.c_str(), &metadata);
  return result == 0 ? 0 : errno;
}

}  // namespace vellumry::infrastructure::parsing

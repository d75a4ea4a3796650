// A seam for tests of unreadable folders and files. The program runs as root in CI, where a
// folder or file without permissions is still readable, so the failure is injected here instead:
// while a ScopedFolderFault is alive, the directory reader cannot open the folder and no path
// below it can be inspected, each failing with the errno given, as a folder of mode 000 does for
// any other user; while a ScopedFileFault is alive, the file can still be inspected but opening
// it fails (as a file or as a SQLite database), as a file of mode 000 does. Outside tests nothing is installed and every check is
// one relaxed atomic load.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace vellumry::infrastructure::parsing {

class ScopedFolderFault {
 public:
  ScopedFolderFault(std::filesystem::path folder, int errno_value);
  ~ScopedFolderFault();
  ScopedFolderFault(const ScopedFolderFault&) = delete;
  ScopedFolderFault& operator=(const ScopedFolderFault&) = delete;
};

class ScopedFileFault {
 public:
  ScopedFileFault(std::filesystem::path file, int errno_value);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
};

// While one is alive, every file the readers open (or try to open, as a file or as a SQLite
// database) is recorded: for tests that show which files a listing reads.
class ScopedOpenRecorder {
 public:
  ScopedOpenRecorder();
  ~ScopedOpenRecorder();
  ScopedOpenRecorder(const ScopedOpenRecorder&) = delete;
  ScopedOpenRecorder& operator=(const ScopedOpenRecorder&) = delete;
  // The paths opened since it was made, in order.
  std::vector<std::filesystem::path> opened() const;
};

// The errno injected for opening the folder `path`, or 0.
int injected_folder_open_fault(const std::filesystem::path& path);
// The errno injected for opening the file `path` for reading, or 0. Called by the readers on
// every open, which a ScopedOpenRecorder records.
int injected_file_open_fault(const std::filesystem::path& path);
// The errno injected for opening the file `path`, without counting as an opening.
int injected_file_fault(const std::filesystem::path& path);
// The same for a path given as text, parsed as a path only while a fault is installed.
int injected_file_fault(std::string_view path);
// The errno injected for inspecting `path` (a path strictly below a faulted folder), or 0.
int injected_path_fault(const std::filesystem::path& path);

// Whether any fault is installed: a look that goes by another way than a path (a held folder)
// takes the path instead while one is, so that the faults stand.
bool faults_installed();

// stat(2) of `path` (following links when `follow_links`), with the injected fault first.
// Answers 0 or the errno.
int inspect_path(const std::filesystem::path& path, bool follow_links, struct stat& metadata);

}  // namespace vellumry::infrastructure::parsing

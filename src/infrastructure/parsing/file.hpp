// Bounded, read-only primitives over foreign directory trees: listing the regular files below a
// root without ever following a symbolic link, and hashing one file within a byte limit while
// making sure the bytes hashed belong to the file inspected and did not change during the read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::infrastructure::parsing {

using domain::contracts::Result;

__extension__ typedef unsigned __int128 FileTimeNanos;

// The identity of a file's content between two moments of one read.
struct FileSnapshot {
  // Last modification in nanoseconds since the Unix epoch; absent for times before the epoch.
  std::optional<FileTimeNanos> modified;
  std::uint64_t len = 0;

  static FileSnapshot from_metadata(const struct stat& metadata);

  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

struct HashedFile {
  std::string content_hash;  // "sha256:" + 64 lowercase hex digits
  FileSnapshot snapshot;     // taken before the first byte was read
};

// A file or folder that a listing left out instead of failing, and why. `path` is the root
// joined with its path below the root.
struct SkippedSource {
  std::filesystem::path path;
  domain::contracts::StructuredError reason;
};
using SkippedSourceVisitor = std::function<void(SkippedSource skipped)>;

// What the walk's own look at a listed regular file saw: an fstatat by name in the folder it had
// open, which costs no resolution of the whole path again.
struct ListedFileMetadata {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  off_t byte_length = 0;
  struct timespec modified {};
  struct timespec changed {};

  static ListedFileMetadata from_stat(const struct stat& metadata);
  // A `stat` holding these fields (the others zero), for code written against stat(2).
  struct stat as_stat() const;
};

// One regular file of a listing: its path as text (the root joined with its path below it) and,
// when the walk's look found a regular file there, its metadata. Absent metadata (the entry gone
// or replaced by something else between the folder's listing and the look) leaves the inspection
// to the caller, by the whole path, as it would be without the walk's look.
struct ListedFile {
  std::string path;
  std::optional<ListedFileMetadata> metadata;
};

// The regular files below `root`, sorted component by component (bytewise), each being `root`
// joined with its path below it. A regular-file root gives itself. Symbolic links inside the tree
// are skipped; a symbolic-link root is refused. Reads `max_files` and `max_directory_entries`.
// A folder below the root that cannot be opened or listed, and a folder or file whose path would
// reach PATH_MAX (no later open could name it), is handed to `on_skipped` and left out, with
// whatever the folder listed before its failure kept; without `on_skipped` the first such
// failure fails the listing. The root's own failures and the limits always fail it.
Result<std::vector<std::filesystem::path>> discover_regular_files(
    const std::filesystem::path& root, const ParsingLimits& limits,
    const SkippedSourceVisitor& on_skipped = {});
// The same listing, each file with what the walk's look at it saw, its path kept as plain text:
// a std::filesystem::path parses and stores its components, several allocations per file.
// `expected_files`, how many files the caller expects (as many as a listing of the tree found
// before), sizes the list once rather than growing it file by file; it changes nothing else.
Result<std::vector<ListedFile>> list_regular_files(const std::filesystem::path& root,
                                                   const ParsingLimits& limits,
                                                   const SkippedSourceVisitor& on_skipped = {},
                                                   std::size_t expected_files = 0);

// SHA-256 of the regular file at `path`, which must hold at most `byte_limit` bytes both as
// reported before opening and as actually read.
Result<HashedFile> hash_bounded_file(const std::filesystem::path& path, std::uint64_t byte_limit);

// Path ordering of discovery: component by component, each component compared as bytes.
// Path texts are compared as they are, unparsed.
bool path_components_less(std::string_view a, std::string_view b);

}  // namespace vellumry::infrastructure::parsing

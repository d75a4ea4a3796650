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

// SHA-256 of the regular file at `path`, which must hold at most `byte_limit` bytes both as
// reported before opening and as actually read.
Result<HashedFile> hash_bounded_file(const std::filesystem::path& path, std::uint64_t byte_limit);

// Path ordering of discovery: component by component, each component compared as bytes.
bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vellumry::infrastructure::parsing

// Things that may lie where a database of ours is expected: another application's file saved
// over it, a cut copy, a folder, a FIFO, a link, a file the user may not read. One table serves
// the store's tests and start-up's; each case says what the opening is to find.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/file.hpp"

namespace vellumry::infrastructure::sqlite::testing {

struct ForeignFileCase {
  std::string name;
  // Puts the case at `path`; `outside` is a folder beside the data folder, for a link's target.
  std::function<void(const std::filesystem::path& path, const std::filesystem::path& outside)> make;
  bool unreadable = false;  // the opening's read of the file is refused (see refusing_reads_of)
  bool empty = false;       // SQLite takes the file for a new database of its own: it is used
};

namespace foreign_files_detail {

inline void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void sqlite_file(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A file with tables of its own under `identity` and `version`.
inline void identified_file(const std::filesystem::path& path, std::int64_t identity, std::int64_t version) {
  sqlite_file(path, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept');"
                    "PRAGMA application_id = " + std::to_string(identity) +
                    "; PRAGMA user_version = " + std::to_string(version) + ";");
}

// The identity a database of ours has at `path`.
inline std::int64_t own_identity(const std::filesystem::path& path) {
  return path.filename() == "state.sqlite3" ? kStateApplicationId : kIndexApplicationId;
}

}  // namespace foreign_files_detail

inline std::vector<ForeignFileCase> foreign_file_cases() {
  namespace d = foreign_files_detail;
  using std::filesystem::path;
  return {
      {"not_sqlite",
       [](const path& p, const path&) { d::write(p, "# A conversation\n\nSaved as Markdown over the file.\n"); }},
      {"empty", [](const path& p, const path&) { d::write(p, ""); }, false, true},
      {"cut_header",
       [](const path& p, const path& outside) {
         d::sqlite_file(outside / "whole.sqlite3", "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
         d::write(p, d::read(outside / "whole.sqlite3").substr(0, 60));
       }},
      {"another_application",
       [](const path& p, const path&) {
         d::sqlite_file(p, "CREATE TABLE bookmarks (url TEXT); INSERT INTO bookmarks VALUES ('https://a.example');");
       }},
      {"another_application_versioned",
       [](const path& p, const path&) {
         d::sqlite_file(p, "CREATE TABLE places (url TEXT); PRAGMA user_version = 53;");
       }},
      // Most applications leave the identity at 0 and count their versions from 1.
      {"another_application_version_1", [](const path& p, const path&) { d::identified_file(p, 0, 1); }},
      {"another_identity_at_our_version",
       [](const path& p, const path&) { d::identified_file(p, 0x4d4f5a31, kSchemaVersion); }},
      {"our_identity_with_one_bit_flipped",
       [](const path& p, const path&) { d::identified_file(p, d::own_identity(p) ^ (1 << 9), kSchemaVersion); }},
      {"directory",
       [](const path& p, const path&) {
         std::filesystem::create_directory(p);
         d::write(p / "inside", "kept");
       }},
      {"fifo", [](const path& p, const path&) { ::mkfifo(p.c_str(), 0600); }},
      {"symlink",
       [](const path& p, const path& outside) {
         d::write(outside / "target", "a file elsewhere");
         std::filesystem::create_symlink(outside / "target", p);
       }},
      {"unreadable",
       [](const path& p, const path&) { d::sqlite_file(p, "CREATE TABLE t (x); PRAGMA user_version = 1;"); }, true},
  };
}

// What lies at `path`, to compare before and after: the bytes of a file, a folder's entries,
// a link's target.
inline std::string fingerprint(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return "nothing";
  if (S_ISLNK(metadata.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISFIFO(metadata.st_mode)) return "fifo";
  if (S_ISDIR(metadata.st_mode)) {
    std::string entries = "folder:";
    for (const auto& entry : std::filesystem::directory_iterator(path)) entries += " " + entry.path().filename().string();
    return entries;
  }
  return "file: " + foreign_files_detail::read(path);
}

// The opening's own read of `path` fails as it does for a file the user may not read.
inline DatabaseFileSeams refusing_reads_of(const std::filesystem::path& path) {
  return DatabaseFileSeams{[refused = path.string()](const char* opened, int flags) {
    if (refused == opened) {
      errno = EACCES;
      return -1;
    }
    return ::open(opened, flags);
  }};
}

// The names in `folder` that start with `prefix`, in order.
inline std::vector<std::string> names_starting(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vellumry::infrastructure::sqlite::testing

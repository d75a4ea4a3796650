// Setting a damaged index aside. When SQLite finds the index file unsound (SQLITE_CORRUPT,
// SQLITE_NOTADB), every later operation on the damaged part fails the same way until the file
// is replaced, and a scan cannot mend it. The damaged file is kept beside the new one under a
// name of its own (the index holds sessions whose transcripts may be gone, so it is never
// deleted), a new empty index takes its place, and the next scan fills it. Every kept copy stays
// until the user removes it: an earlier one may hold sessions whose transcripts were deleted
// since, or another application's data, and the notice that named it must name a file. The
// state database, with the user's settings and favourites, is never set aside: when it is
// damaged a copy of it is kept first, then it is mended in place (see state_mend.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "infrastructure/sqlite/database/file.hpp"
#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

// Which file a path names, for records kept beside it about that file: a file put in its place
// (a replaced database) is another one. The inode alone is not enough, as a file system gives a
// removed file's inode to the next file made; its birth time tells them apart where the file
// system keeps one (0 where it does not).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth_ns = 0;
  bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode &&
           (birth_ns == 0 || other.birth_ns == 0 || birth_ns == other.birth_ns);
  }
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// Three lines of text, and back; nullopt for anything else.
std::string to_lines(const FileIdentity& identity);
std::optional<FileIdentity> identity_from_lines(std::istream& in);

// Why a database file is kept aside, the word its kept name carries.
inline constexpr std::string_view kDamagedKind = "damaged";
// Not a database of ours (another application's, another version's, not SQLite at all, not a
// regular file, not readable by the user), replaced by a new one.
inline constexpr std::string_view kReplacedKind = "replaced";

// Where a file is kept aside: beside it, "index.sqlite3.damaged-20261216T131131Z" (the kind,
// then the UTC time), with "-2", "-3"... added while that name or its log's is taken, so that
// two set-asides within one second keep two copies.
std::filesystem::path kept_file_path(const std::filesystem::path& path, std::string_view kind,
                                     std::chrono::system_clock::time_point now);
inline std::filesystem::path damaged_index_path(const std::filesystem::path& index_path,
                                                std::chrono::system_clock::time_point now) {
  return kept_file_path(index_path, kDamagedKind, now);
}

// Renames the index file (whatever it is: a link, a directory or a FIFO is renamed, never
// followed or opened), and its write-ahead log when it holds frames, to kept_file_path of
// `kind`, never over another file, and removes its shared-memory file and an empty log; the
// file must be open on no connection. The log goes with its file or neither moves. The kept
// name, or "storage.index_database_set_aside_failed" with the cause of the rename that failed
// (`explain_file_failure`; errno is left as that rename set it): nothing was moved.
domain::contracts::Result<std::string> keep_index_file_aside(const std::filesystem::path& index_path,
                                                             std::string_view kind,
                                                             const DatabaseFileSeams& seams = {});
inline domain::contracts::Result<std::string> keep_damaged_index_file(const std::filesystem::path& index_path,
                                                                      const DatabaseFileSeams& seams = {}) {
  return keep_index_file_aside(index_path, kDamagedKind, seams);
}

struct SetAsideIndex {
  std::string kept_name;  // the file name the damaged index is kept under, in the same folder
  bool replaced = false;  // a new index is attached as `idx`; false: no index is attached
};

// Copies the state database at `state_path` and its write-ahead log, byte for byte, to
// damaged_index_path of it; the caller holds the only connection that writes them, between two
// operations. The copy's file name, or nullopt when none could be made.
// A copy is of one damage: kept with it, beside the state, is which file it was taken of
// ("state.sqlite3-damage": the copy's name, the file's device and inode). While that file is
// still the state database and no check has found it sound since, the damage is the same and
// its copy, taken nearer to it, is answered again; a state database found damaged after it was
// replaced or found sound is copied anew. Copies of earlier damage stay: they may hold
// favourites and settings the later file never had.
std::optional<std::string> keep_damaged_state_copy(const std::filesystem::path& state_path);
std::filesystem::path state_damage_memo_path(const std::filesystem::path& state_path);
// The state database at `state_path` was found sound: a damage found later is another one.
void end_state_damage(const std::filesystem::path& state_path);

// On `connection` (opened with SQLITE_OPEN_URI), with the state as main and the index at
// `index_path` attached as `idx` or not attached: detaches the index, keeps its file aside, attaches a
// new one (the opening's `attach_index`) and copies into it the processing runs the damaged
// one still yields, so that runs under way can record how they ended; the kept file is read
// read-only, and it and its log stay byte for byte as they were. Fails with
// "storage.index_database_set_aside_failed" when nothing was set aside (the index is then
// attached as it was, when it could be attached again).
domain::contracts::Result<SetAsideIndex> set_aside_damaged_index(SqliteConnection& connection,
                                                                 const std::filesystem::path& index_path);

// The error an operation answers when it met the damaged index, naming the kept file.
domain::contracts::StructuredError index_damaged(const std::string& kept_name);

// What the user is told when the opening found an index that was not one of ours (another
// version's, another application's, not a database) and kept it aside, naming the kept file.
domain::contracts::StructuredError index_replaced(const std::string& kept_name);

// What the user lost of one table of the state: rows its mend could not carry, or a setting whose
// stored value could not be decoded.
struct StateLoss {
  std::string table;         // "favorites", "settings"
  std::uint64_t rows = 0;    // rows known lost; 0 with `unseen_rows`: an unknown number
  bool unseen_rows = false;  // more may be lost than were seen
  bool operator==(const StateLoss&) const = default;
};

// The error an operation answers when it failed on the damaged state database, naming the copy
// kept of it when one was made, and the notice the user is given, which says what could not be
// read and is lost ("lost_favorites": "2", "lost_settings": "some" or "1+" in its details).
domain::contracts::StructuredError state_damaged(const std::optional<std::string>& kept_name,
                                                 const std::vector<StateLoss>& lost = {});

}  // namespace vellumry::infrastructure::sqlite

// Damage as a failing disk or a stray write leaves it: 64 bits flipped in one page of a database;
// and a store filled as a scan fills it, to damage.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {

// Flips 64 bits at `offset`: the damage a failing disk or a stray write leaves.
inline void flip(const fs::path& path, std::uintmax_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::array<char, 8> bytes{};
  file.read(bytes.data(), bytes.size());
  for (char& byte : bytes) byte = static_cast<char>(~byte);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), bytes.size());
}

// A leaf page of a table or index, found with SQLite's page statistics: the middle one in the
// file, or the first in key order; its first bytes are its header, which SQLite checks whenever
// it reads the page.
enum class Leaf { Middle, First };
inline std::uintmax_t leaf_offset(const fs::path& database, const std::string& name, Leaf leaf) {
  const std::string pages = "FROM dbstat WHERE name = '" + name + "' AND pagetype = 'leaf'";
  auto page = query_file(database, leaf == Leaf::First ? "SELECT pageno " + pages + " ORDER BY path LIMIT 1"
                                                        : "SELECT pageno " + pages +
                                                              " ORDER BY pageno LIMIT 1 OFFSET (SELECT count(*) / 2 " +
                                                              pages + ")");
  EXPECT_TRUE(page && !page->empty()) << name;
  auto size = query_file(database, "PRAGMA page_size");
  return (std::stoull(page.value_or("2")) - 1) * std::stoull(size.value_or("4096"));
}

// Points one entry of the index `index_name` elsewhere, as a stray write inside a cell does: the
// middle entry of a middle leaf page gets the lowest bit of one byte flipped: the last byte of the
// row it names (Row), or the first of its key's text (Key: the entry names a key no row holds, as
// "session:123" becomes "ression:123"). Every page stays sound, so only a comparison of the index
// with its table finds it, while lookups by the key go wrong.
enum class Misdirect { Row, Key };
inline void misdirect_index_entry(const fs::path& database, const std::string& index_name,
                                  Misdirect misdirect = Misdirect::Row) {
  const std::uintmax_t page = leaf_offset(database, index_name, Leaf::Middle);
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  std::array<unsigned char, 8> header{};
  file.seekg(static_cast<std::streamoff>(page));
  file.read(reinterpret_cast<char*>(header.data()), header.size());
  ASSERT_EQ(header[0], 0x0A) << "not a leaf page of an index";
  const unsigned cells = header[3] << 8 | header[4];
  ASSERT_GT(cells, 0u);
  std::array<unsigned char, 2> pointer{};
  file.seekg(static_cast<std::streamoff>(page + 8 + 2 * (cells / 2)));
  file.read(reinterpret_cast<char*>(pointer.data()), pointer.size());
  std::uintmax_t at = page + (pointer[0] << 8 | pointer[1]);
  // A varint; the entries of these indexes are short enough for one page, their record headers
  // for one byte a value.
  const auto varint = [&] {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      char byte = 0;
      file.seekg(static_cast<std::streamoff>(at++));
      file.get(byte);
      value = value << 7 | (static_cast<unsigned char>(byte) & 0x7f);
      if ((static_cast<unsigned char>(byte) & 0x80) == 0) break;
    }
    return value;
  };
  const std::uint64_t payload = varint();
  const std::uintmax_t record = at;
  std::uintmax_t target = record + payload - 1;
  if (misdirect == Misdirect::Key) {
    const std::uint64_t header_size = varint();
    const std::uint64_t key_type = varint();
    ASSERT_TRUE(key_type >= 13 && key_type % 2 == 1) << "the key is not text";
    target = record + header_size;
  }
  char byte = 0;
  file.seekg(static_cast<std::streamoff>(target));
  file.get(byte);
  byte = static_cast<char>(byte ^ 1);
  file.seekp(static_cast<std::streamoff>(target));
  file.put(byte);
  file.close();
  // The damage is real, and only the comparison with the table sees it.
  if (misdirect == Misdirect::Row) {
    EXPECT_EQ(query_file(database, "PRAGMA quick_check"), "ok") << index_name;
  }
  EXPECT_NE(query_file(database, "PRAGMA integrity_check(1)"), "ok") << index_name;
}

// Damage that comes while the store is open (the opening reads the state whole, so damage there
// before it is found before any answer): `damage` is done to the files, then the store's
// connection lets go of the pages it holds in memory, as it does when they are evicted, so that
// what it reads next is the disk's.
template <typename Damage>
void damage_while_open(SqliteDatabase& database, Damage damage) {
  damage();
  auto guard = database.connection();
  ASSERT_TRUE(guard);
  ASSERT_EQ(sqlite3_db_release_memory((*guard)->handle()), SQLITE_OK);
}

// What a scan leaves, and small readers of the files, for the tests of damaged databases.
using domain::contracts::MessageRole;
using domain::contracts::ProcessingRun;
using domain::contracts::ProcessingRunId;
using domain::contracts::ProcessingRunStatus;
using domain::contracts::Session;
using domain::contracts::SessionId;
using domain::contracts::SourceLocationId;
using domain::contracts::SourceProduct;
using search_records::SearchSegment;

constexpr std::array kWords{"parser", "scanner", "index",  "session", "transcript", "favourite", "export",
                            "markdown", "thread", "worker", "checkpoint", "cancel", "migration", "schema",
                            "trigram", "tokenizer", "会话", "索引", "数据库", "测试", "扫描", "搜索", "导出"};
constexpr int kSessions = 400;

inline repo::SourceLocation codex_location() {
  return {SourceLocationId("loc:codex"), SourceProduct::codex(), repo::SourceLocationKind::InstalledApplication,
          "Codex"};
}

inline std::vector<Session> catalogue(int sessions) {
  std::vector<Session> listed;
  for (int i = 1; i <= sessions; ++i) {
    Session s;
    s.session_id = SessionId("session:" + std::to_string(i));
    s.source_product = SourceProduct::codex();
    s.title = "title " + std::to_string(i);
    s.working_directory = "/home/dev/p" + std::to_string(i % 9);
    s.updated_at = 1000 + static_cast<std::uint64_t>(i);
    listed.push_back(std::move(s));
  }
  return listed;
}

// What a scan leaves: a catalogue, each session's messages, a run; and favourites.
inline void fill_like_a_scan(SqliteRepository& repository, SqliteDatabase& database) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  std::uniform_int_distribution<int> length(5, 120);
  const std::vector<Session> sessions = catalogue(kSessions);
  // A favourite of a session that has since left the index: favourites outlive it.
  std::vector<Session> with_gone = sessions;
  with_gone.push_back(sessions.front());
  with_gone.back().session_id = SessionId("session:gone");
  ASSERT_TRUE(repository.replace_source_catalog(codex_location(), {}, with_gone, {}));
  ASSERT_TRUE(repository.set_session_favorite(SessionId("session:gone"), true));
  ASSERT_TRUE(repository.replace_source_catalog(codex_location(), {}, sessions, {}));
  for (const Session& s : sessions) {
    std::vector<SearchSegment> segments;
    for (int m = 0; m < 12; ++m) {
      std::string body;
      for (int w = length(random); w > 0; --w) body += std::string(kWords[word(random)]) + " ";
      segments.push_back({"m" + std::to_string(m), static_cast<std::uint64_t>(m),
                          m % 2 == 0 ? MessageRole::User : MessageRole::Assistant, body, std::nullopt, std::nullopt});
    }
    ASSERT_TRUE(repository.replace_session_segments(s, "rev", segments));
  }
  ProcessingRun run;
  run.processing_run_id = ProcessingRunId("run:under-way");
  run.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(repository.save_run(run));
  ASSERT_TRUE(repository.set_session_favorite(SessionId("session:3"), true));
  ASSERT_TRUE(database.close());
}

inline std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copies kept of `file` beside it, without their side files.
inline std::vector<std::string> damaged_files(const fs::path& folder, std::string_view file = "index.sqlite3") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const bool side_file = name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal");
    if (name.starts_with(std::string(file) + ".damaged-") && !side_file) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The full-text index's own records, and the messages it is made from.
enum class FullTextRecord {
  Version,       // the format's version row of search_messages_fts_config
  Structure,     // the record of the index's segments, which every full-text read starts from
  // One byte in the middle of that record, a segment's id, made another segment's: reads go on,
  // and the next segment a write adds takes the id thus freed, whose rows are still stored.
  StructureSegmentId,
  Totals,        // the counts of rows and tokens ranking weighs by
  DocumentSize,  // one message's size in search_messages_fts_docsize
  SegmentIndex,  // one entry of search_messages_fts_idx, which says where a term's pages are
  MessageText,   // one character of a message the index was made from
};

inline std::string_view to_string(FullTextRecord record) {
  switch (record) {
    case FullTextRecord::Version: return "version";
    case FullTextRecord::Structure: return "structure";
    case FullTextRecord::StructureSegmentId: return "structure_segment_id";
    case FullTextRecord::Totals: return "totals";
    case FullTextRecord::DocumentSize: return "document_size";
    case FullTextRecord::SegmentIndex: return "segment_index";
    case FullTextRecord::MessageText: return "message_text";
  }
  return "";
}

// XORs `mask` into byte `at` (from the end when negative) of the blob `column` of the row `rowid`
// of `table`, written back as SQLite writes any value.
inline void flip_blob_bits(const fs::path& database, const std::string& table, const std::string& column,
                           sqlite3_int64 rowid, int at, unsigned char mask) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT " + column + " FROM " + table + " WHERE rowid = ?1").c_str(), -1, &read,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(read, 1, rowid);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW) << table << " " << rowid;
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(read, 0));
  std::vector<unsigned char> blob(bytes, bytes + sqlite3_column_bytes(read, 0));
  sqlite3_finalize(read);
  const int size = static_cast<int>(blob.size());
  const int index = at < 0 ? size + at : at;
  ASSERT_TRUE(index >= 0 && index < size) << table << " holds " << size << " bytes";
  blob[static_cast<std::size_t>(index)] ^= mask;
  sqlite3_stmt* write = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, ("UPDATE " + table + " SET " + column + " = ?1 WHERE rowid = ?2").c_str(), -1,
                               &write, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(write, 1, blob.data(), size, SQLITE_TRANSIENT);
  sqlite3_bind_int64(write, 2, rowid);
  EXPECT_EQ(sqlite3_step(write), SQLITE_DONE);
  sqlite3_finalize(write);
  sqlite3_close(db);
}

// The offsets, in FTS5's structure record, of the bytes that hold its segments' ids: after a
// 4-byte cookie, varints of the levels, the segments and the write counter, then per level the
// segments being merged and the segments, and per segment its id and its first and last page.
inline std::vector<std::size_t> structure_segment_id_offsets(const std::vector<unsigned char>& record) {
  std::size_t at = 4;
  const auto varint = [&]() -> std::uint64_t {
    std::uint64_t value = 0;
    for (int i = 0; i < 9 && at < record.size(); ++i) {
      const unsigned char byte = record[at++];
      value = value << 7 | (byte & 0x7f);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  std::vector<std::size_t> offsets;
  const std::uint64_t levels = varint();
  (void)varint();  // segments
  (void)varint();  // write counter
  for (std::uint64_t level = 0; level < levels && at < record.size(); ++level) {
    (void)varint();  // segments being merged
    const std::uint64_t segments = varint();
    for (std::uint64_t segment = 0; segment < segments && at < record.size(); ++segment) {
      offsets.push_back(at);
      (void)varint();
      (void)varint();
      (void)varint();
    }
  }
  return offsets;
}

inline std::vector<unsigned char> blob_of(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<unsigned char> blob;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &read, nullptr) == SQLITE_OK && sqlite3_step(read) == SQLITE_ROW) {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(read, 0));
      blob.assign(bytes, bytes + sqlite3_column_bytes(read, 0));
    }
    sqlite3_finalize(read);
  }
  sqlite3_close(db);
  return blob;
}

// Damages one full-text record of the index at `index` (closed), as a stray write inside its
// value does: every page of the file stays sound.
inline void damage_full_text_record(const fs::path& index, FullTextRecord record) {
  // A message in the middle of those holding "checkpoint": the searches of the tests read it.
  const auto matched = query_file(index,
                                  "SELECT rowid FROM search_messages_fts WHERE search_messages_fts MATCH 'checkpoint' "
                                  "ORDER BY rowid LIMIT 1 OFFSET 40");
  ASSERT_TRUE(matched && !matched->empty());
  const sqlite3_int64 message = std::stoll(*matched);
  switch (record) {
    case FullTextRecord::Version:
      // 4 becomes 0: FTS5 answers SQLITE_ERROR "invalid fts5 file format (found 0, expected 4)".
      ASSERT_TRUE(exec_file(index, "UPDATE search_messages_fts_config SET v = (v | 4) - (v & 4) WHERE k = 'version'"));
      break;
    case FullTextRecord::Structure:
      // The number of levels, its fifth byte, grows by 64.
      flip_blob_bits(index, "search_messages_fts_data", "block", 10, 4, 0x40);
      break;
    case FullTextRecord::StructureSegmentId: {
      const auto structure = blob_of(index, "SELECT block FROM search_messages_fts_data WHERE id = 10");
      const auto offsets = structure_segment_id_offsets(structure);
      ASSERT_GE(offsets.size(), 2u) << "the index has one segment";
      const std::size_t middle = offsets[offsets.size() / 2];
      const unsigned char other = structure[offsets.front()];
      // One-byte ids, so that the record keeps its length.
      ASSERT_LT(structure[middle], 0x80);
      ASSERT_LT(other, 0x80);
      ASSERT_NE(structure[middle], other);
      flip_blob_bits(index, "search_messages_fts_data", "block", 10, static_cast<int>(middle),
                     static_cast<unsigned char>(structure[middle] ^ other));
      break;
    }
    case FullTextRecord::Totals:
      flip_blob_bits(index, "search_messages_fts_data", "block", 1, -1, 0x01);
      break;
    case FullTextRecord::DocumentSize:
      // The last byte of the size says more bytes follow, and none do.
      flip_blob_bits(index, "search_messages_fts_docsize", "sz", message, -1, 0x80);
      break;
    case FullTextRecord::SegmentIndex:
      ASSERT_TRUE(exec_file(index,
                            "UPDATE search_messages_fts_idx SET pgno = (pgno | 4) - (pgno & 4) WHERE (segid, term) = "
                            "(SELECT segid, term FROM search_messages_fts_idx ORDER BY segid, term LIMIT 1 "
                            "OFFSET (SELECT count(*) / 2 FROM search_messages_fts_idx))"));
      break;
    case FullTextRecord::MessageText: {
      // In the file itself: written through SQL, the change would update the index too.
      const auto body = query_file(index, "SELECT body FROM search_messages WHERE message_rowid = " + *matched);
      ASSERT_TRUE(body && body->size() > 8);
      const std::string bytes = bytes_of(index);
      const std::size_t at = bytes.find(*body);
      ASSERT_NE(at, std::string::npos);
      ASSERT_EQ(bytes.find(*body, at + 1), std::string::npos) << "the message is stored more than once";
      std::size_t letter = at + body->size() / 2;
      while (letter < at + body->size() && (bytes[letter] < 'a' || bytes[letter] > 'y')) ++letter;
      ASSERT_LT(letter, at + body->size());
      std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(letter));
      file.put(static_cast<char>(bytes[letter] ^ 0x01));
      break;
    }
  }
  // The damage is real, and the pages are sound.
  EXPECT_EQ(query_file(index, "PRAGMA integrity_check(1)"), "ok") << to_string(record);
  EXPECT_FALSE(exec_file(index,
                         "INSERT INTO search_messages_fts(search_messages_fts, rank) VALUES ('integrity-check', 1)"))
      << to_string(record);
}

}  // namespace vellumry::infrastructure::sqlite::testing

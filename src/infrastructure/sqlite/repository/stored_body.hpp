// What the index stores of a message body. SQLite reads a text value only up to its first NUL in
// FTS5, length(), substr() and so the index of body endings, while instr() and lower() read the
// whole value: a NUL (binary tool output is full of them) would hide the rest of its message from
// some searches and not from others. Bytes that are not UTF-8 split the readers too: the trigram
// tokenizer reads them as characters of its own making, lower() and instr() as the bytes they
// are. So every NUL and every ill-formed byte sequence is stored as U+FFFD, the mark the exports
// put in their place as well; a search term, which never holds a NUL, then finds the same
// messages through every path, the text after the NUL included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumry::infrastructure::sqlite {

class SqliteConnection;

// `body` as the index stores it; nullopt when that is `body` itself (nearly always).
std::optional<std::string> stored_body(std::string_view body);

// Rewrites the bodies that builds before the rule above stored with a NUL or ill-formed bytes, as
// the rule stores them, once per index (recorded in idx.index_repairs). The triggers take each
// old body out of the full-text table as it went in and the new one in. A failure (a full disk,
// a busy file) leaves the index as it was and the repair to a later start.
void repair_stored_bodies(SqliteConnection& connection);

}  // namespace vellumry::infrastructure::sqlite

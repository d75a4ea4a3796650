// The index's case folding, character by character, against the trigram tokenizer of the SQLite
// the program runs on: the hit window finds a full-text match only where both fold alike.
#include "application/search/index_case_fold.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

namespace vellumry::test {
namespace {

// FTS5's extension interface, as its documentation declares it (SQLite ships no header for it).
struct Fts5Tokenizer;
// SQLite fills this table through xFindTokenizer, so the order and signatures of the three
// pointers are part of a binary contract: moving one would make the test call the wrong function.
struct fts5_tokenizer {
  int (*xCreate)(void*, const char** arguments, int count, Fts5Tokenizer** out);
  void (*xDelete)(Fts5Tokenizer*);
  int (*xTokenize)(Fts5Tokenizer*, void* context, int flags, const char* text, int size,
                   int (*token)(void* context, int flags, const char* token, int size, int start, int end));
};
// Only xFindTokenizer is called here. The members before it hold it at its right offset, and
// xCreateFunction is an untyped pointer because nothing calls it.
struct fts5_api {
  int iVersion;
  int (*xCreateTokenizer)(fts5_api*, const char* name, void* user_data, fts5_tokenizer*, void (*destroy)(void*));
  int (*xFindTokenizer)(fts5_api*, const char* name, void** user_data, fts5_tokenizer*);
  void* xCreateFunction;
};
// Tells the tokenizer that the text is a document being indexed, not a query.
constexpr int kTokenizeDocument = 0x0004;

// Takes one code point and picks the length by range: U+6570 becomes E6 95 B0. Surrogates are not
// checked here; the loop in the test leaves them out.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reverses append_utf8 for the first character of a token. Size only guards against an empty
// token; the lead byte alone decides how many bytes are read, so the token must hold whole UTF-8
// characters.
char32_t first_character(const char* text, int size) {
  // The step through unsigned char keeps bytes from 0x80 up positive where char is signed;
  // otherwise the range checks below would compare sign-extended values.
  const auto byte = [&](int k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  if (size <= 0) return 0;
  if (byte(0) < 0x80) return byte(0);
  if (byte(0) < 0xE0) return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  if (byte(0) < 0xF0) return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

TEST(IndexCaseFold, FoldsEveryCharacterAsTheTrigramTokenizerDoes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr), SQLITE_OK);
  // The SELECT yields no useful row: fts5() writes the address of its interface through this
  // pointer when stepped, and only if the type string matches exactly.
  sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  ASSERT_NE(api, nullptr);
  ASSERT_GE(api->iVersion, 2);
  void* user_data = nullptr;
  fts5_tokenizer trigram{};
  ASSERT_EQ(api->xFindTokenizer(api, "trigram", &user_data, &trigram), SQLITE_OK);
  Fts5Tokenizer* tokenizer = nullptr;
  // Without arguments the trigram tokenizer ignores case, which is the folding under test.
  ASSERT_EQ(trigram.xCreate(user_data, nullptr, 0, &tokenizer), SQLITE_OK);

  // Every character but NUL and the surrogates, each starting one trigram: the trigram's first
  // character is the character as the index folds it.
  std::string text;
  std::vector<char32_t> at_byte;  // the character that starts at each byte offset
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Bytes in the middle of a character stay 0. U+0080 starts at offset 127 and U+0081 at 129, so
    // entry 128 is 0.
    at_byte.resize(text.size() + 1, 0);
    at_byte[text.size()] = c;
    append_utf8(text, c);
  }
  // A trigram needs two characters after its first, so without this tail the last two code points
  // would start none.
  text += "\x01\x01";
  struct Seen {
    const std::vector<char32_t>* at_byte;
    std::size_t tokens = 0;
    std::size_t disagreements = 0;
    std::string first_disagreement;
  } seen{&at_byte};
  const int rc = trigram.xTokenize(
      tokenizer, &seen, kTokenizeDocument, text.data(), static_cast<int>(text.size()),
      [](void* context, int, const char* token, int size, int start, int) {
        auto& out = *static_cast<Seen*>(context);
        if (static_cast<std::size_t>(start) >= out.at_byte->size()) return SQLITE_OK;
        const char32_t character = (*out.at_byte)[static_cast<std::size_t>(start)];
        ++out.tokens;
        const char32_t folded = first_character(token, size);
        // The counter rises only on a mismatch, and its old value of 0 lets only the first one
        // write the message.
        if (application::search::index_case_fold(character) != folded && out.disagreements++ == 0) {
          out.first_disagreement = "U+" + std::to_string(character) + " folds to U+" + std::to_string(folded) +
                                   " in the index, to U+" +
                                   std::to_string(application::search::index_case_fold(character)) + " here";
        }
        return SQLITE_OK;
      });
  // Released before rc is asserted, since a failed ASSERT leaves the test at once.
  trigram.xDelete(tokenizer);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK);
  // One token for each code point from 1 to 0x10FFFF less the 0x800 surrogates, 1,112,063 in all,
  // so a tokenizer that skipped characters cannot pass unnoticed.
  EXPECT_EQ(seen.tokens, 0x10FFFFU - 0x800U);
  EXPECT_EQ(seen.disagreements, 0U) << "first: " << seen.first_disagreement << " (decimal code points)";
}

}  // namespace
}  // namespace vellumry::test

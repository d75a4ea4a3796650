#include "infrastructure/sqlite/search/substring_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace vellumry::test {
namespace {

using infrastructure::sqlite::trigram_character_cover;
using infrastructure::sqlite::trigram_cover;
using infrastructure::sqlite::TrigramCover;

std::string utf8(char32_t c) {
  std::string out;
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
  return out;
}

char32_t first_character(const char* text, int size) {
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  if (size >= 1 && u[0] < 0x80) return u[0];
  if (size >= 2 && u[0] < 0xE0) return static_cast<char32_t>((u[0] & 0x1F) << 6 | (u[1] & 0x3F));
  if (size >= 3 && u[0] < 0xF0) {
    return static_cast<char32_t>((u[0] & 0x0F) << 12 | (u[1] & 0x3F) << 6 | (u[2] & 0x3F));
  }
  if (size >= 4) {
    return static_cast<char32_t>((u[0] & 0x07) << 18 | (u[1] & 0x3F) << 12 | (u[2] & 0x3F) << 6 | (u[3] & 0x3F));
  }
  return 0;
}

char32_t lower_ascii(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; }

// SQLite's own trigram tokenizer, through the FTS5 interface.
class Trigrams {
 public:
  Trigrams() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    fts5_api* api = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    EXPECT_NE(api, nullptr);
    void* context = nullptr;
    EXPECT_EQ(api->xFindTokenizer(api, "trigram", &context, &module_), SQLITE_OK);
    EXPECT_EQ(module_.xCreate(context, nullptr, 0, &tokenizer_), SQLITE_OK);
  }
  ~Trigrams() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
    sqlite3_close(db_);
  }

  // How the index folds `c`: the first character of the trigram of `c` and two spaces.
  char32_t fold(char32_t c) {
    const std::string text = utf8(c) + "  ";
    Folded folded;
    module_.xTokenize(tokenizer_, &folded, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                      [](void* out, int, const char* token, int size, int, int) {
                        auto* f = static_cast<Folded*>(out);
                        if (f->tokens++ == 0) f->first = first_character(token, size);
                        return SQLITE_OK;
                      });
    EXPECT_EQ(folded.tokens, 1) << std::hex << static_cast<std::uint32_t>(c);
    return folded.first;
  }

 private:
  struct Folded {
    int tokens = 0;
    char32_t first = 0;
  };
  sqlite3* db_ = nullptr;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

// What the indexed two-character search relies on, checked against the tokenizer for every
// character there is: where the search looks a term up in the vocabulary, the term as lower()
// leaves it is the vocabulary's own spelling; and nothing folds onto a character held to be
// exact except what lower() folds onto it too.
TEST(TrigramCoverTest, AgreesWithTheTokenizersFoldingOfEveryCharacter) {
  Trigrams trigrams;
  int exact = 0;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const char32_t folded = trigrams.fold(c);
    if (trigram_character_cover(c) != TrigramCover::None) {
      ASSERT_EQ(folded, lower_ascii(c)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    if (trigram_character_cover(folded) == TrigramCover::Exact) {
      ++exact;
      ASSERT_EQ(lower_ascii(c), folded) << "U+" << std::hex << static_cast<std::uint32_t>(c) << " folds onto U+"
                                        << static_cast<std::uint32_t>(folded);
    }
  }
  EXPECT_GT(exact, 30000);
}

TEST(TrigramCoverTest, ATermIsCoveredAsItsWeakerCharacter) {
  const struct {
    const char* term;
    TrigramCover cover;
  } cases[] = {
      {"db", TrigramCover::Exact},       {"索引", TrigramCover::Exact},     {"c#", TrigramCover::Exact},
      {"ok", TrigramCover::Candidates},  {"js", TrigramCover::Candidates},  {"sk", TrigramCover::Candidates},
      {"\xC3\xA9" "a", TrigramCover::None},  // é: lower() keeps É apart, the tokenizer does not
      {"db2", TrigramCover::None},       {"d", TrigramCover::None},        {"\xFF" "a", TrigramCover::None},
  };
  for (const auto& c : cases) EXPECT_EQ(trigram_cover(c.term), c.cover) << c.term;
}

}  // namespace
}  // namespace vellumry::test

// Word export: Markdown read as CommonMark (tables, footnotes, strikethrough, task lists) and
// written as an Office Open XML document. The walk over the parser's events gives a flat list of
// blocks (paragraphs and tables) with fixed formatting; rendering never fails on Markdown, only
// on packaging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/contracts/error.hpp"

namespace vellumry::application {

// One piece of text with the formatting spans open around it.
struct WordRun {
  std::string text;  // may contain line feeds
  std::optional<std::string> link;
  std::uint16_t strong = 0;
  std::uint16_t emphasis = 0;
  std::uint16_t strikethrough = 0;
  std::uint16_t code = 0;  // 1 for inline code and code-block text
  friend bool operator==(const WordRun&, const WordRun&) = default;
};

enum class WordParagraphKindTag { Normal, Heading, ListItem, Quote, CodeBlock };

struct WordParagraphKind {
  WordParagraphKindTag tag = WordParagraphKindTag::Normal;
  // Heading: level 1 to 6. ListItem and Quote: depth, 0 at the top level.
  std::uint32_t level = 0;
  friend bool operator==(const WordParagraphKind&, const WordParagraphKind&) = default;
};

struct WordParagraph {
  std::vector<WordRun> runs;
  WordParagraphKind kind;
  friend bool operator==(const WordParagraph&, const WordParagraph&) = default;
};

using WordTableCell = std::vector<WordRun>;
using WordTableRow = std::vector<WordTableCell>;

struct WordTable {
  std::vector<WordTableRow> rows;
  friend bool operator==(const WordTable&, const WordTable&) = default;
};

struct WordBlock {
  std::variant<WordParagraph, WordTable> value;
  friend bool operator==(const WordBlock&, const WordBlock&) = default;
};

// The blocks the Markdown walk produces, in document order.
std::vector<WordBlock> markdown_word_blocks(std::string_view markdown);

// The Word XML of one paragraph (<w:p>) or one table (<w:tbl>). Only links to http, https and
// mailto addresses become hyperlinks; other links keep their text as plain text. Hyperlink targets
// are registered in `links` (one relationship per distinct target, "rIdLink" followed by its
// 1-based number).
std::string to_docx_paragraph(const WordParagraph& paragraph, std::vector<std::string>& links);
std::string to_docx_table(const WordTable& table, std::vector<std::string>& links);

// The bytes of a .docx file, or "application.word_render_failed" when packaging fails.
domain::contracts::Result<std::vector<std::uint8_t>> render_docx(std::string_view markdown);

}  // namespace vellumry::application

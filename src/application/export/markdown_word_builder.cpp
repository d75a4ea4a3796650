// The walk from CommonMark (cmark-gfm's node tree, visited as enter and exit events) to the flat
// list of Word blocks.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
// The footnote labels are reachable only through the node record; the header ships with the
// library it describes, so its layout matches the linked version.
#include <cmark-gfm/node.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "application/export/word_export.hpp"

namespace vellumry::application {

namespace {

// The markers are literal text at the start of a run, trailing space included, so the block list
// holds finished text and no numbering definitions.
constexpr std::string_view kBulletMarker = "\u2022 ";
constexpr std::string_view kTaskChecked = "\u2612 ";
constexpr std::string_view kTaskUnchecked = "\u2610 ";
constexpr std::size_t kThematicBreakLength = 32;
// Three bytes in UTF-8, so it is a string rather than a char, and a rule of 32 characters takes 96
// bytes.
constexpr std::string_view kThematicBreakCharacter = "\u2500";

// Formatting depth counters stop at their limits instead of wrapping. A wrap to 0 would turn the
// formatting off inside deep nesting, and a wrap below 0 would leave it on for the rest of the
// document.
void increment(std::uint16_t& counter) {
  if (counter < std::numeric_limits<std::uint16_t>::max()) ++counter;
}
void decrement(std::uint16_t& counter) {
  if (counter > 0) --counter;
}

// A chunk carries its own signed length, so the copy goes by that length rather than looking for a
// terminating zero; a null or non-positive chunk gives an empty string.
std::string chunk_text(const cmark_chunk& chunk) {
  if (chunk.data == nullptr || chunk.len <= 0) return {};
  return std::string(reinterpret_cast<const char*>(chunk.data), static_cast<std::size_t>(chunk.len));
}

std::string footnote_definition_label(cmark_node* node) { return chunk_text(node->as.literal); }

// A reference's own literal is its number; its definition carries the label written in the text.
std::string footnote_reference_label(cmark_node* node) {
  if (node->parent_footnote_def != nullptr) return chunk_text(node->parent_footnote_def->as.literal);
  return chunk_text(node->as.literal);
}

std::string literal_of(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal == nullptr ? std::string() : std::string(literal);
}

std::string url_of(cmark_node* node) {
  const char* url = cmark_node_get_url(node);
  return url == nullptr ? std::string() : std::string(url);
}

// Turns the event stream into blocks with one open paragraph at a time. Text goes to the open
// table cell if there is one, else to the open paragraph; flush() moves that paragraph to blocks_.
// Events must arrive in document order, since the formatting of a run depends on which nodes are
// open at that moment.
class MarkdownWordBuilder {
 public:
  // Copies the formatting in force now into the run, so later exits do not change it. Text that
  // arrives with no cell and no paragraph open starts a paragraph whose kind follows from the
  // context.
  void push_text(std::string text, bool is_code) {
    WordRun run{
        .text = std::move(text),
        .link = link_,
        .strong = strong_,
        .emphasis = emphasis_,
        .strikethrough = strikethrough_,
        .code = static_cast<std::uint16_t>(is_code || in_code_block_ ? 1 : 0),
    };
    if (cell_) {
      cell_->push_back(std::move(run));
      return;
    }
    if (!paragraph_) open_new_paragraph();
    paragraph_->runs.push_back(std::move(run));
  }

  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // A list item or footnote definition has already opened a paragraph holding its marker or
        // label, and its first paragraph joins that one. For "- a" the result is one ListItem
        // block with the runs bullet and "a"; a second paragraph in the item finds nothing open
        // and gets a block of its own.
        if (!cell_ && !paragraph_) open_new_paragraph();
        return;
      case CMARK_NODE_HTML_BLOCK:
        if (!cell_ && !paragraph_) open_new_paragraph();
        push_text(literal_of(node), false);
        // The block ends here: its text stays apart from the paragraph that follows.
        flush();
        return;
      case CMARK_NODE_HEADING:
        flush();
        open(WordParagraphKind{WordParagraphKindTag::Heading,
                               static_cast<std::uint32_t>(cmark_node_get_heading_level(node))});
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        // Only the depth changes here. A paragraph that is already open keeps its kind, so "- > a"
        // stays a ListItem.
        if (quote_depth_ < std::numeric_limits<std::uint32_t>::max()) ++quote_depth_;
        return;
      case CMARK_NODE_CODE_BLOCK:
        // A leaf: its start, its text and its end arrive as one event.
        flush();
        in_code_block_ = true;
        open(WordParagraphKind{WordParagraphKindTag::CodeBlock, 0});
        push_text(literal_of(node), true);
        in_code_block_ = false;
        flush();
        return;
      case CMARK_NODE_LIST:
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          const int start = cmark_node_get_list_start(node);
          // The stack keeps the number of the next item, so a list starting at 3 begins with 3
          // here and enter_list_item counts on from it.
          list_stack_.emplace_back(static_cast<std::uint64_t>(start < 0 ? 0 : start));
        } else {
          list_stack_.emplace_back(std::nullopt);
        }
        return;
      case CMARK_NODE_ITEM:
        enter_list_item(node);
        return;
      case CMARK_NODE_FOOTNOTE_DEFINITION:
        flush();
        if (!cell_ && !paragraph_) open_new_paragraph();
        push_text("[^" + footnote_definition_label(node) + "] ", false);
        return;
      case CMARK_NODE_THEMATIC_BREAK: {
        // The rule goes straight to blocks_ and not through push_text, so it takes no link or
        // emphasis; the flush before it keeps earlier text in front.
        flush();
        std::string rule;
        for (std::size_t i = 0; i < kThematicBreakLength; ++i) rule += kThematicBreakCharacter;
        WordParagraph paragraph;
        paragraph.runs.push_back(WordRun{.text = std::move(rule)});
        blocks_.push_back(WordBlock{std::move(paragraph)});
        return;
      }
      case CMARK_NODE_EMPH:
        increment(emphasis_);
        return;
      case CMARK_NODE_STRONG:
        increment(strong_);
        return;
      case CMARK_NODE_LINK:
        // CommonMark does not nest links, so one optional value is enough and the exit can simply
        // clear it.
        link_ = url_of(node);
        return;
      case CMARK_NODE_IMAGE:
        image_url_ = url_of(node);
        // The alternative text arrives as child nodes between enter and exit, so "![cat](c.png)"
        // becomes the runs "[Image: ", "cat", "]" and " (c.png)".
        push_text("[Image: ", false);
        return;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        push_text(literal_of(node), false);
        return;
      case CMARK_NODE_CODE:
        push_text(literal_of(node), true);
        return;
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        push_text("[^" + footnote_reference_label(node) + "]", false);
        return;
      case CMARK_NODE_SOFTBREAK:
        push_text(" ", false);
        return;
      case CMARK_NODE_LINEBREAK:
        // The line feed stays in the run text; paragraph_xml later turns it into a Word line break
        // before the next text.
        push_text("\n", false);
        return;
      default:
        enter_extension(node);
        return;
    }
  }

  void exit(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      // Leaf nodes such as text and code blocks send no exit event, so only containers appear
      // here. The flush for an item matters when it is empty: its marker is still written.
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
      case CMARK_NODE_ITEM:
      case CMARK_NODE_FOOTNOTE_DEFINITION:
        flush();
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        if (quote_depth_ > 0) --quote_depth_;
        return;
      case CMARK_NODE_LIST:
        flush();
        if (!list_stack_.empty()) list_stack_.pop_back();
        return;
      case CMARK_NODE_EMPH:
        decrement(emphasis_);
        return;
      case CMARK_NODE_STRONG:
        decrement(strong_);
        return;
      case CMARK_NODE_LINK:
        link_.reset();
        return;
      case CMARK_NODE_IMAGE:
        push_text("]", false);
        if (image_url_) {
          push_text(" (" + *image_url_ + ")", false);
          image_url_.reset();
        }
        return;
      default:
        exit_extension(node);
        return;
    }
  }

  // Callable only on an rvalue because it moves the blocks out and leaves the builder spent. The
  // last paragraph has to be flushed before they are handed over.
  std::vector<WordBlock> finish() && {
    flush();
    if (table_ && !table_->rows.empty()) blocks_.push_back(WordBlock{std::move(*table_)});
    table_.reset();
    return std::move(blocks_);
  }

 private:
  // Compares the type name, which an extension can supply itself: a task item has the type
  // CMARK_NODE_ITEM but the name "tasklist".
  static bool is(cmark_node* node, const char* type) {
    return std::strcmp(cmark_node_get_type_string(node), type) == 0;
  }

  // The extension nodes (tables, strikethrough) have no fixed type numbers in the public API.
  void enter_extension(cmark_node* node) {
    if (is(node, "strikethrough")) {
      increment(strikethrough_);
    } else if (is(node, "table")) {
      // Text before the table must be stored first, because the table itself is added to blocks_
      // only on its exit.
      flush();
      table_ = WordTable{};
    } else if (is(node, "table_header") || is(node, "table_row")) {
      row_ = WordTableRow{};
    } else if (is(node, "table_cell")) {
      cell_ = WordTableCell{};
    }
  }

  void exit_extension(cmark_node* node) {
    if (is(node, "strikethrough")) {
      decrement(strikethrough_);
    } else if (is(node, "table")) {
      // std::exchange empties the member as it takes the value. A plain move would leave the
      // optional engaged, and the builder would still think it was inside a table.
      auto table = std::exchange(table_, std::nullopt);
      if (table && !table->rows.empty()) blocks_.push_back(WordBlock{std::move(*table)});
    } else if (is(node, "table_header") || is(node, "table_row")) {
      auto row = std::exchange(row_, std::nullopt);
      if (table_ && row && !row->empty()) table_->rows.push_back(std::move(*row));
    } else if (is(node, "table_cell")) {
      auto cell = std::exchange(cell_, std::nullopt);
      // Empty cells are kept, unlike empty rows, so "| a | | c |" still gives three cells and
      // later columns do not shift left.
      if (row_ && cell) row_->push_back(std::move(*cell));
    }
  }

  void enter_list_item(cmark_node* node) {
    flush();
    std::string marker;
    if (!list_stack_.empty() && list_stack_.back()) {
      // A reference into the stack, so the increment is seen by the next item of the same list:
      // start 3 gives "3. ", then "4. ". A nested list has its own entry and does not disturb the
      // count.
      auto& next = *list_stack_.back();
      marker = std::to_string(next) + ". ";
      if (next < std::numeric_limits<std::uint64_t>::max()) ++next;
    } else {
      marker = kBulletMarker;
    }
    // The outermost list has level 0. With two lists open the level is 1, which
    // paragraph_properties indents by 360 * 1 + 360 = 720 twips.
    const auto depth = list_stack_.empty() ? 0 : list_stack_.size() - 1;
    open(WordParagraphKind{WordParagraphKindTag::ListItem, static_cast<std::uint32_t>(depth)});
    // Added directly, so the marker carries no link or emphasis. A task item gets its box after
    // this marker, not in place of it.
    paragraph_->runs.push_back(WordRun{.text = std::move(marker)});
    if (is(node, "tasklist")) {
      push_text(std::string(cmark_gfm_extensions_get_tasklist_item_checked(node) ? kTaskChecked
                                                                                : kTaskUnchecked),
                false);
    }
  }

  // Replaces the open paragraph without storing it, so callers first flush or check that none is
  // open.
  void open(WordParagraphKind kind) {
    paragraph_ = WordParagraph{};
    paragraph_->kind = kind;
  }

  void open_new_paragraph() {
    if (in_code_block_) {
      open(WordParagraphKind{WordParagraphKindTag::CodeBlock, 0});
    } else if (quote_depth_ >= 1) {
      // Levels count from 0: a quote of depth 1 gives level 0, depth 2 gives level 1.
      open(WordParagraphKind{WordParagraphKindTag::Quote, quote_depth_ - 1});
    } else {
      open(WordParagraphKind{WordParagraphKindTag::Normal, 0});
    }
  }

  // Does nothing when no paragraph is open, so callers may flush freely. A paragraph without runs,
  // such as an empty heading, is dropped.
  void flush() {
    auto paragraph = std::exchange(paragraph_, std::nullopt);
    if (paragraph && !paragraph->runs.empty()) blocks_.push_back(WordBlock{std::move(*paragraph)});
  }

  std::vector<WordBlock> blocks_;
  // One entry per open list, innermost last; no value means a bullet list.
  std::vector<std::optional<std::uint64_t>> list_stack_;
  std::optional<WordParagraph> paragraph_;
  std::optional<std::string> link_;
  std::uint16_t strong_ = 0;
  std::uint16_t emphasis_ = 0;
  std::uint16_t strikethrough_ = 0;
  // Engaged only between the enter and exit of their node. Cells are collected into row_ and rows
  // into table_, each on its own exit.
  std::optional<WordTable> table_;
  std::optional<WordTableRow> row_;
  std::optional<WordTableCell> cell_;
  std::optional<std::string> image_url_;
  std::uint32_t quote_depth_ = 0;
  bool in_code_block_ = false;
};

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

// Registration fills a process-wide table; renderings may start on several threads at once.
void register_extensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

}  // namespace

std::vector<WordBlock> markdown_word_blocks(std::string_view markdown) {
  // Must come before the lookup below, which finds only registered extensions.
  register_extensions();
  // Invalid UTF-8 becomes U+FFFD while parsing, so no text below holds broken sequences.
  std::unique_ptr<cmark_parser, ParserDeleter> parser(
      cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8));
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (auto* extension = cmark_find_syntax_extension(name)) {
      // Extensions are attached before any text is fed, because block structure such as tables is
      // recognised during feeding. A name that is not found is skipped and its syntax stays
      // ordinary text.
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  // Declared after the document so that it is destroyed first; the iterator points into the tree.
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document.get()));

  MarkdownWordBuilder builder;
  for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event == CMARK_EVENT_ENTER) {
      builder.enter(node);
    } else if (event == CMARK_EVENT_EXIT) {
      builder.exit(node);
    }
  }
  // The blocks own copies of their text, so they outlive the tree, which is freed on return.
  return std::move(builder).finish();
}

}  // namespace vellumry::application

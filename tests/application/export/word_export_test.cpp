/*
 * Checks the Markdown-to-Word export at three depths: the block and run model that
 * markdown_word_blocks builds, the paragraph and table XML made from that model, and the finished
 * ZIP package that render_docx returns. Model cases compare compact text descriptions, while XML
 * cases search for exact fragments, so attribute order and spacing are pinned too. Package cases
 * take the bytes through unzip and then look up parts by name. Hyperlink targets travel in a
 * vector of links owned by the caller, and a target's place in it gives the number of its
 * relationship.
 */
#include "application/export/word_export.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "application/export/export_document.hpp"

namespace vellumry::application {
namespace {

// ---- Helpers ---------------------------------------------------------------------------------

std::string describe_runs(const std::vector<WordRun>& runs) {
  // Brackets keep the borders between runs visible: "[one][ ][two]" and "[one two]" read the same
  // in Word but are different models.
  std::string out;
  for (const auto& run : runs) {
    out += "[" + run.text;
    // Strong and emphasis print their number, not just a flag, so a run left at 2 would read "|b2"
    // and fail a case that expects "|b1".
    if (run.strong) out += "|b" + std::to_string(run.strong);
    if (run.emphasis) out += "|i" + std::to_string(run.emphasis);
    if (run.strikethrough) out += "|s";
    if (run.code) out += "|code";
    // Tests whether a link is present, not whether it has text: a link with an empty target prints
    // "|->" and stays distinct from no link.
    if (run.link) out += "|->" + *run.link;
    out += "]";
  }
  return out;
}

// One line per block: its kind and its runs, so a case reads like the rule it checks.
std::vector<std::string> describe(const std::vector<WordBlock>& blocks) {
  std::vector<std::string> lines;
  for (const auto& block : blocks) {
    // Rows are wrapped in braces and cells in parentheses, so a cell without runs still shows, as
    // in "{([1])()}".
    if (const auto* table = std::get_if<WordTable>(&block.value)) {
      std::string line = "table";
      for (const auto& row : table->rows) {
        line += " {";
        for (const auto& cell : row) line += "(" + describe_runs(cell) + ")";
        line += "}";
      }
      lines.push_back(line);
      continue;
    }
    // A block that is neither a table nor a paragraph makes std::get throw, which fails the case
    // instead of describing the block wrongly.
    const auto& paragraph = std::get<WordParagraph>(block.value);
    std::string kind;
    // Heading levels print as Markdown counts them, from 1, while list and quote levels count
    // nesting from 0: "## x" is h2, but a top-level item is li0.
    switch (paragraph.kind.tag) {
      case WordParagraphKindTag::Normal: kind = "p"; break;
      case WordParagraphKindTag::Heading: kind = "h" + std::to_string(paragraph.kind.level); break;
      case WordParagraphKindTag::ListItem: kind = "li" + std::to_string(paragraph.kind.level); break;
      case WordParagraphKindTag::Quote: kind = "quote" + std::to_string(paragraph.kind.level); break;
      case WordParagraphKindTag::CodeBlock: kind = "code"; break;
    }
    lines.push_back(kind + " " + describe_runs(paragraph.runs));
  }
  return lines;
}

// The map serves lookup by part name but sorts its keys, so the order of the entries in the
// archive is kept beside it for the check on the first entry.
struct Package {
  std::map<std::string, std::string> parts;
  std::vector<std::string> order;
};

// Opens the bytes as a ZIP archive with consistency checks and reads every part.
Package unzip(const std::vector<std::uint8_t>& bytes) {
  Package package;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, so `bytes` stays the caller's and must outlive the
  // archive. It does, because every part is copied out before this function returns.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  EXPECT_NE(source, nullptr);
  // A successful open hands the source over to the archive; a failed one leaves it with the
  // caller. That is why only the failure branch below frees it.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  zip_error_fini(&error);
  // A function that returns a value cannot use ASSERT macros, so a failed open yields an empty
  // package. A caller's parts.at() then throws, and the test fails there as well.
  if (archive == nullptr) {
    zip_source_free(source);
    return package;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The buffer takes the uncompressed size from the entry's stat, so the read count must equal
    // it. A short read, or the negative result of a failed one, shows as a mismatch.
    std::string text(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(file, text.data(), text.size()), static_cast<zip_int64_t>(text.size()));
    zip_fclose(file);
    package.order.push_back(name);
    package.parts[name] = std::move(text);
  }
  // Also releases the source that the archive took over when it was opened.
  zip_close(archive);
  return package;
}

// A small well-formedness check: tags balance, every '&' starts a known reference, text and
// attributes hold no raw '<', and no character is one that XML 1.0 forbids.
::testing::AssertionResult well_formed(const std::string& xml) {
  // Names of the elements still open, innermost last. An end tag must match the last one, and the
  // list must be empty at the end.
  std::vector<std::string> open;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    // Without the cast, a UTF-8 byte such as 0xEF is negative where char is signed and would be
    // taken for a control byte below 0x20.
    const unsigned char c = static_cast<unsigned char>(xml[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return ::testing::AssertionFailure() << "control byte at " << i;
    }
    // In UTF-8 these two are EF BF BE and EF BF BF. The replacement character U+FFFD is EF BF BD
    // and passes, which the hostile text case relies on.
    if (c == 0xEF && i + 2 < xml.size() && static_cast<unsigned char>(xml[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(xml[i + 2]) == 0xBE || static_cast<unsigned char>(xml[i + 2]) == 0xBF)) {
      return ::testing::AssertionFailure() << "U+FFFE or U+FFFF at " << i;
    }
    if (c == '&') {
      const auto end = xml.find(';', i);
      // With no semicolon ahead, eight characters are cut out for the message. They cannot match
      // an accepted reference, since each of those ends in a semicolon. A numeric reference other
      // than the carriage return's is refused too.
      const std::string reference = xml.substr(i, end == std::string::npos ? 8 : end - i + 1);
      if (reference != "&amp;" && reference != "&lt;" && reference != "&gt;" && reference != "&quot;" &&
          reference != "&apos;" && reference != "&#13;") {
        return ::testing::AssertionFailure() << "bad reference " << reference;
      }
    }
    if (c != '<') continue;
    // The tag is taken to end at the next '>', so this check counts on '>' inside attribute values
    // being written as a reference.
    const auto close = xml.find('>', i);
    if (close == std::string::npos) return ::testing::AssertionFailure() << "open tag at " << i;
    const std::string tag = xml.substr(i + 1, close - i - 1);
    if (tag.find('<') != std::string::npos) return ::testing::AssertionFailure() << "raw < in " << tag;
    i = close;
    // The XML declaration opens no element, so nothing is put on the stack for it.
    if (tag.starts_with("?")) continue;
    if (tag.starts_with("/")) {
      if (open.empty() || open.back() != tag.substr(1)) {
        return ::testing::AssertionFailure() << "mismatched </" << tag.substr(1) << ">";
      }
      open.pop_back();
    } else if (!tag.ends_with("/")) {
      // Keeps the name alone, so that it can equal the end tag: `w:p a="1"` becomes "w:p". Without
      // a blank, find_first_of gives npos and the whole tag is the name. Self-closing tags never
      // get here.
      open.push_back(tag.substr(0, tag.find_first_of(" \t\n")));
    }
  }
  if (!open.empty()) return ::testing::AssertionFailure() << "unclosed <" << open.back() << ">";
  return ::testing::AssertionSuccess();
}

// Gives the XML of Markdown that must make a single paragraph block; a table would make std::get
// throw. Pass `links` to see the hyperlink targets, otherwise they go to a local vector and are
// dropped.
std::string docx_paragraph(const std::string& markdown, std::vector<std::string>* links = nullptr) {
  const auto blocks = markdown_word_blocks(markdown);
  EXPECT_EQ(blocks.size(), 1u) << markdown;
  if (blocks.empty()) return {};
  std::vector<std::string> own;
  return to_docx_paragraph(std::get<WordParagraph>(blocks.front().value), links ? *links : own);
}

// ---- The walk over the Markdown --------------------------------------------------------------

TEST(MarkdownWordBuilderTest, BlocksAndRunsByEvent) {
  struct Case {
    std::string markdown;
    std::vector<std::string> blocks;
  };
  // Breaks are runs of their own: a soft one holds a blank, a hard one a line feed. A list marker
  // is the item's first run, and numbering goes on from the list's start, so "3." is followed by
  // "4." and "5.". Raw HTML, math and straight quotes stay as typed, and an image turns into its
  // alternative text and address.
  const std::vector<Case> cases = {
      {"", {}},
      {"Hello *there* **big** ~~old~~ `x` world",
       {"p [Hello ][there|i1][ ][big|b1][ ][old|s][ ][x|code][ world]"}},
      {"***both***", {"p [both|b1|i1]"}},
      {"one\ntwo", {"p [one][ ][two]"}},
      {"- a\n- b", {"li0 [\u2022 ][a]", "li0 [\u2022 ][b]"}},
      {"3. x\n4. y\n5. z", {"li0 [3. ][x]", "li0 [4. ][y]", "li0 [5. ][z]"}},
      {"- outer\n  - inner", {"li0 [\u2022 ][outer]", "li1 [\u2022 ][inner]"}},
      {"- [x] done\n- [ ] open", {"li0 [\u2022 ][\u2612 ][done]", "li0 [\u2022 ][\u2610 ][open]"}},
      {"## Title `c`", {"h2 [Title ][c|code]"}},
      {"> quoted", {"quote0 [quoted]"}},
      {"> > deeper", {"quote1 [deeper]"}},
      {"```\na\nb\n```", {"code [a\nb\n|code]"}},
      {"[site](https://example.com/a?b=1&c=2)", {"p [site|->https://example.com/a?b=1&c=2]"}},
      {"![alt *e*](u.png)", {"p [[Image: ][alt ][e|i1][]][ (u.png)]"}},
      {"a <b>x</b>", {"p [a ][<b>][x][</b>]"}},
      {"<div>\nhi\n</div>\n\nafter", {"p [<div>\nhi\n</div>\n]", "p [after]"}},
      {"***", {"p [" + [] {
                 // A thematic break has no block kind of its own here: it is a normal paragraph
                 // whose single run repeats the line-drawing character 32 times.
                 std::string rule;
                 for (int i = 0; i < 32; ++i) rule += "\u2500";
                 return rule;
               }() + "]"}},
      {"Math $x$ and \"quotes\" -- stay", {"p [Math $x$ and \"quotes\" -- stay]"}},
      {"note[^n]\n\n[^n]: the *text*", {"p [note][[^n]]", "p [[^n] ][the ][text|i1]"}},
      {"hard  \nbreak", {"p [hard][\n][break]"}},
      {"| a | b |\n|---|---|\n| 1 | |", {"table {([a])([b])} {([1])()}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(markdown_word_blocks(c.markdown)), c.blocks) << c.markdown;
}

// ---- Word paragraphs -------------------------------------------------------------------------

TEST(WordParagraphTest, PropertiesByKind) {
  struct Case {
    std::string markdown;
    std::string properties;
  };
  // Spacing and indents are in twentieths of a point, so after="120" is 6 pt; line="276" is in
  // 240ths of a line, that is 1.15 lines. The outline level counts from 0, so "##" gives 1.
  // Children of w:pPr have a fixed order in the schema, which these strings follow.
  const std::vector<Case> cases = {
      {"plain", R"(<w:pPr><w:spacing w:after="120" w:line="276"/></w:pPr>)"},
      {"## h", R"(<w:pPr><w:keepNext/><w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val="1"/></w:pPr>)"},
      {"- a", R"(<w:pPr><w:spacing w:after="60"/><w:ind w:left="360"/></w:pPr>)"},
      {"> > q", R"(<w:pPr><w:spacing w:after="120"/><w:ind w:left="840"/><w:rPr><w:color w:val="595959"/></w:rPr></w:pPr>)"},
      {"    code", R"(<w:pPr><w:spacing w:after="120" w:line="240"/><w:ind w:left="360"/></w:pPr>)"},
  };
  for (const auto& c : cases) {
    // Each fragment runs from the opening to the closing w:pPr tag, so an extra or missing
    // property fails the search as well.
    EXPECT_NE(docx_paragraph(c.markdown).find(c.properties), std::string::npos) << c.markdown;
  }
  // The nested list makes two blocks, which docx_paragraph would refuse, so the second one is
  // converted directly. Its indent is 720, twice the 360 of a top-level item.
  const auto nested = markdown_word_blocks("- a\n  - b");
  // Must stop the test on failure, because nested[1] is read below.
  ASSERT_EQ(nested.size(), 2u);
  std::vector<std::string> links;
  EXPECT_NE(to_docx_paragraph(std::get<WordParagraph>(nested[1].value), links).find(R"(<w:ind w:left="720"/>)"),
            std::string::npos);
}

// Font sizes are in half-points: 30 is 15 pt, 23 is 11.5 pt and the code size 20 is 10 pt. The
// properties inside w:rPr also have a schema order, with fonts first, then bold, italic and
// strike, then sizes, and shading last. That is why the code style is split here into two strings
// with the sizes between them.
TEST(WordParagraphTest, RunFormattingTemplates) {
  const std::string code_props =
      R"(<w:rFonts w:ascii="Consolas" w:hAnsi="Consolas" w:eastAsia="Microsoft YaHei"/>)";
  const std::string shading = R"(<w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/>)";
  EXPECT_NE(docx_paragraph("## Big").find(
                R"(<w:r><w:rPr><w:b/><w:bCs/><w:sz w:val="30"/><w:szCs w:val="30"/></w:rPr><w:t xml:space="preserve">Big</w:t></w:r>)"),
            std::string::npos);
  EXPECT_NE(docx_paragraph("##### Small").find(R"(<w:sz w:val="23"/>)"), std::string::npos);
  EXPECT_NE(docx_paragraph("x `c`").find("<w:rPr>" + code_props + R"(<w:sz w:val="20"/><w:szCs w:val="20"/>)" +
                                         shading + "</w:rPr>"),
            std::string::npos);
  // Inside a level-1 heading the heading size replaces the code size.
  EXPECT_NE(docx_paragraph("# `c`").find("<w:rPr>" + code_props + R"(<w:b/><w:bCs/><w:sz w:val="36"/><w:szCs w:val="36"/>)" +
                                         shading + "</w:rPr>"),
            std::string::npos);
  EXPECT_NE(docx_paragraph("**_~~all~~_**").find(R"(<w:rPr><w:b/><w:bCs/><w:i/><w:iCs/><w:strike/></w:rPr>)"),
            std::string::npos);
}

TEST(WordParagraphTest, LineFeedsBecomeBreaksBeforeTheNextPiece) {
  // Builds the code paragraph by hand, so the line feeds reach the writer exactly as given, and
  // reduces the XML to its texts with a "|" for each break.
  auto code = [](std::string text) {
    WordParagraph paragraph;
    paragraph.kind.tag = WordParagraphKindTag::CodeBlock;
    paragraph.runs.push_back(WordRun{.text = std::move(text), .code = 1});
    std::vector<std::string> links;
    std::string xml = to_docx_paragraph(paragraph, links);
    // Keep only breaks and texts.
    std::string shape;
    // The condition moves i to the next '<' and the increment steps past it, so each tag is looked
    // at once.
    for (std::size_t i = 0; (i = xml.find('<', i)) != std::string::npos; ++i) {
      if (xml.compare(i, 7, "<w:br/>") == 0) shape += "|";
      // The blank after "w:t" matters: without it, the tab element would be taken for text.
      if (xml.compare(i, 5, "<w:t ") == 0) {
        const auto start = xml.find('>', i) + 1;
        shape += xml.substr(start, xml.find('<', start) - start);
      }
    }
    return shape;
  };
  // A feed is held back until more text follows. Three feeds here give only two breaks, so the
  // code block does not end in an empty line.
  EXPECT_EQ(code("a\nb\nc\n"), "a|b|c");
  // Feeds in a row each give a break, which keeps blank lines inside the code.
  EXPECT_EQ(code("a\nb\n\nc"), "a|b||c");
  EXPECT_EQ(code("\n\nfirst"), "||first");
  EXPECT_EQ(code("tab\there"), "tabhere");  // the tab is a <w:tab/>, not text
  EXPECT_NE(docx_paragraph("    tab\there").find(R"(tab</w:t><w:tab/><w:t xml:space="preserve">here)"),
            std::string::npos);
  // A hard line break ends the line in Word too.
  const auto hard = docx_paragraph("hard  \nbreak");
  // The pending break crosses runs: the feed sits in a run of its own, and the break is written at
  // the start of the next run, before its text.
  EXPECT_NE(hard.find(R"(hard</w:t></w:r><w:r><w:br/><w:t xml:space="preserve">break)"), std::string::npos)
      << hard;
}

TEST(WordParagraphTest, LinksAreHyperlinksWithOneRelationshipPerTarget) {
  std::vector<std::string> links;
  const auto xml = docx_paragraph("[a](https://x.test/?q=1&r=2) and [b](https://x.test/?q=1&r=2) [c](https://y.test)", &links);
  // Targets are listed once, in order of first use. The links on "a" and "b" share the first entry
  // and so rIdLink1, and the one on "c" gets rIdLink2.
  EXPECT_EQ(links, (std::vector<std::string>{"https://x.test/?q=1&r=2", "https://y.test"}));
  EXPECT_NE(xml.find(R"(<w:hyperlink r:id="rIdLink1" w:history="1"><w:r><w:rPr><w:color w:val="0563C1"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">a</w:t></w:r></w:hyperlink>)"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(<w:hyperlink r:id="rIdLink2")"), std::string::npos);
}

TEST(RenderDocxTest, HyperlinkTargetsAreValidUris) {
  // The angle brackets let a Markdown destination contain a blank. The second link mixes non-ASCII
  // bytes, quotes and an escape that is already there.
  auto bytes = render_docx("[a](<https://x.test/a b>) [b](https://\xE4\xBE\x8B.test/?q=%41&x=\"y\")");
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  const auto package = unzip(*bytes);
  const auto& relationships = package.parts.at("word/_rels/document.xml.rels");
  EXPECT_TRUE(well_formed(relationships));
  EXPECT_NE(relationships.find(R"(Target="https://x.test/a%20b")"), std::string::npos) << relationships;
  // Each byte outside ASCII becomes one percent escape, and quotes become %22. The existing %41
  // stays as it is; escaping its percent sign again would give %2541 and another address. The
  // ampersand is only escaped for XML.
  EXPECT_NE(relationships.find(R"(Target="https://%E4%BE%8B.test/?q=%41&amp;x=%22y%22")"), std::string::npos)
      << relationships;
}

TEST(WordParagraphTest, OnlyWebAndMailLinksBecomeHyperlinks) {
  struct Case {
    std::string destination;
    bool hyperlink;
  };
  // The scheme is compared without regard to case and must come first, colon included. "hTtP:x"
  // passes with no slashes after it, while "https" without a colon does not.
  const std::vector<Case> cases{
      {"http://x.test/a", true},
      {"https://x.test/a", true},
      {"mailto:me@x.test", true},
      {"HTTPS://X.TEST/a", true},
      {"MailTo:me@x.test", true},
      {"hTtP:x", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {" https://x.test/a", false},  // nothing may come before the scheme
      {"\thttps://x.test/a", false},
      {"ht\ttps://x.test/a", false},
      {"data:text/html,alert(1)", false},
      {"file:///etc/passwd", false},
      {"vbscript:msgbox(1)", false},
      {"foo.md", false},
      {"./notes/a.md", false},
      {"//x.test/a", false},
      {"#section", false},
      {"https", false},
      {"ftp://x.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    WordParagraph paragraph;
    // Setting the link on the run directly brings each destination to the writer unchanged,
    // leading blanks and tabs included, with no Markdown parser in between.
    paragraph.runs = {WordRun{.text = "the text", .link = c.destination}};
    std::vector<std::string> links;
    const std::string xml = to_docx_paragraph(paragraph, links);
    EXPECT_EQ(xml.find("<w:hyperlink") != std::string::npos, c.hyperlink) << xml;
    // A refused destination must not enter the list either, since each entry there stands for a
    // relationship.
    EXPECT_EQ(links, c.hyperlink ? std::vector<std::string>{c.destination} : std::vector<std::string>{});
    if (c.hyperlink) continue;
    // The text stays, styled as plain text.
    EXPECT_NE(xml.find(R"(</w:pPr><w:r><w:t xml:space="preserve">the text</w:t></w:r></w:p>)"), std::string::npos)
        << xml;
  }
}

TEST(RenderDocxTest, OtherLinksGiveNoRelationship) {
  auto bytes = render_docx("[run](javascript:alert(1)) [notes](foo.md) [site](HTTPS://x.test) [in](< javascript:x>)\n");
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  const auto package = unzip(*bytes);
  const auto& relationships = package.parts.at("word/_rels/document.xml.rels");
  // Only the comparison ignores case; the target itself is written as the author typed it.
  EXPECT_NE(relationships.find(R"(Target="HTTPS://x.test" TargetMode="External")"), std::string::npos)
      << relationships;
  EXPECT_EQ(relationships.find("javascript"), std::string::npos) << relationships;
  EXPECT_EQ(relationships.find("foo.md"), std::string::npos) << relationships;
  const auto& document = package.parts.at("word/document.xml");
  // The run has no w:rPr, so the text of a refused link carries neither the link colour nor the
  // underline.
  EXPECT_NE(document.find(R"(<w:r><w:t xml:space="preserve">notes</w:t></w:r>)"), std::string::npos) << document;
}

TEST(WordTableTest, RowsWithoutCellsAndTablesWithoutRowsAreDropped) {
  WordTable table;
  // One row with two cells: the first holds a run, the second holds none.
  table.rows.push_back({{WordRun{.text = "a"}}, {}});
  std::vector<std::string> links;
  // The grid gets one column per cell. The cell without runs still gets a paragraph, because
  // WordprocessingML requires each cell to end with one.
  EXPECT_EQ(to_docx_table(table, links),
            R"(<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid><w:tr>)"
            R"(<w:tc><w:p><w:pPr><w:spacing w:after="120" w:line="276"/></w:pPr><w:r><w:t xml:space="preserve">a</w:t></w:r></w:p></w:tc>)"
            R"(<w:tc><w:p><w:pPr><w:spacing w:after="120" w:line="276"/></w:pPr></w:p></w:tc></w:tr></w:tbl>)");
  // A row whose cells are all empty keeps them.
  EXPECT_EQ(describe(markdown_word_blocks("| a |\n|---|\n|  |")), std::vector<std::string>{"table {([a])} {()}"});
}

// ---- The package -----------------------------------------------------------------------------

TEST(RenderDocxTest, AValidPackageWithItsRequiredParts) {
  auto bytes = render_docx("# Title\n\nText with [a link](https://example.test/x?y=1&z=2).\n");
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  const auto package = unzip(*bytes);
  EXPECT_EQ(package.order.front(), "[Content_Types].xml");
  for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                           "word/_rels/document.xml.rels", "word/styles.xml", "word/settings.xml",
                           "docProps/core.xml", "docProps/app.xml"}) {
    // Stops on a missing part, because at() on the next line would throw.
    ASSERT_TRUE(package.parts.contains(name)) << name;
    EXPECT_TRUE(well_formed(package.parts.at(name))) << name;
  }
  const auto& types = package.parts.at("[Content_Types].xml");
  EXPECT_NE(types.find(R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"),
            std::string::npos);
  EXPECT_NE(types.find(R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"),
            std::string::npos);
  // This relationship is how a reader finds the main document: it starts from the package's root
  // relationships, not from a fixed path.
  EXPECT_NE(package.parts.at("_rels/.rels").find(R"(relationships/officeDocument" Target="word/document.xml")"),
            std::string::npos);
  // External mode marks the target as an address outside the package; without it, a reader would
  // look for a part of that name.
  EXPECT_NE(package.parts.at("word/_rels/document.xml.rels")
                .find(R"(Target="https://example.test/x?y=1&amp;z=2" TargetMode="External")"),
            std::string::npos);

  const auto& styles = package.parts.at("word/styles.xml");
  EXPECT_NE(styles.find(R"(<w:rFonts w:ascii="Aptos" w:eastAsia="Microsoft YaHei" w:hAnsi="Aptos" w:cs="Aptos"/><w:sz w:val="22"/>)"),
            std::string::npos);
  EXPECT_NE(styles.find(R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276"/>)"), std::string::npos);

  const auto& document = package.parts.at("word/document.xml");
  // Margins are in twentieths of a point, so 1440 is one inch.
  EXPECT_NE(document.find(R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="851" w:footer="992" w:gutter="0"/>)"),
            std::string::npos);
  EXPECT_NE(document.find(R"(<w:outlineLvl w:val="0"/>)"), std::string::npos);
  EXPECT_NE(document.find(R"(<w:hyperlink r:id="rIdLink1")"), std::string::npos);

  // The same text always gives the same bytes.
  EXPECT_EQ(*render_docx("# Title\n\nText with [a link](https://example.test/x?y=1&z=2).\n"), *bytes);
}

TEST(RenderDocxTest, AnEmptyTextGivesADocumentWithoutParagraphs) {
  auto bytes = render_docx("");
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  const auto package = unzip(*bytes);
  ASSERT_TRUE(package.parts.contains("word/document.xml"));
  const auto& document = package.parts.at("word/document.xml");
  EXPECT_TRUE(well_formed(document));
  // The closing bracket belongs to the search: "<w:p" alone would also match the page settings,
  // such as w:pgMar.
  EXPECT_EQ(document.find("<w:p>"), std::string::npos);
  // The section properties follow the opening of the body directly, so nothing stands in for the
  // missing text.
  EXPECT_NE(document.find("<w:body><w:sectPr>"), std::string::npos);
}

TEST(RenderDocxTest, HostileTextStaysReadableXml) {
  using namespace std::string_literals;
  // Markdown entities are decoded by the parser; what reaches Word is the decoded text.
  const std::string markdown = "Tags <script>&amp; \"q\" 'a' & < > "s +
                               "bad \xff\xfe bytes, controls \x01\x1b[31m\x7f, " +
                               "nul \0 here, U+FFFF \xEF\xBF\xBF, [l](https://x.test/\"><w:p>)\n\n"s +
                               "```\n</w:t></w:r>]]>\x08\n```\n\n| <c> | & |\n|---|---|\n| \x02 | x |\n";
  // Guards the sample itself. "here" comes after the nul byte, and without the s suffix on that
  // literal the string would end at the nul and the case would test less than it seems to.
  ASSERT_NE(markdown.find("here"), std::string::npos);
  auto bytes = render_docx(markdown);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  const auto package = unzip(*bytes);
  const auto& document = package.parts.at("word/document.xml");
  EXPECT_TRUE(well_formed(document)) << document;
  EXPECT_TRUE(well_formed(package.parts.at("word/_rels/document.xml.rels")));
  // Each of the two invalid bytes becomes its own replacement character. The entity is first
  // decoded to a bare ampersand and then escaped once, so it does not come out as "&amp;amp;".
  EXPECT_NE(document.find("&amp; &quot;q&quot; &apos;a&apos; &amp; &lt; &gt; bad \uFFFD\uFFFD bytes"),
            std::string::npos)
      << document;
  // Only the escape byte is replaced; the printable rest of the terminal sequence stays as text.
  EXPECT_NE(document.find("controls \uFFFD\uFFFD[31m"), std::string::npos);
  // U+FFFF arrives as well-formed UTF-8, yet XML 1.0 forbids it, so it is replaced like the nul
  // byte.
  EXPECT_NE(document.find("nul \uFFFD here, U+FFFF \uFFFD,"), std::string::npos);
  // Closing tags typed inside a code block must stay text; written raw, they would end the run
  // they stand in.
  EXPECT_NE(document.find("&lt;/w:t&gt;&lt;/w:r&gt;]]&gt;\uFFFD"), std::string::npos);
}

// Splits at line feeds and keeps empty lines: "a\n" gives "a" and "", and an empty text gives one
// empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    lines.push_back(text.substr(start, feed - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Builds the expected XML independently of the exporter. Going character by character means the
// ampersands it adds are never escaped again.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// A tool call's JSON reaches the reader as it is: byte for byte inside the Markdown fence, and
// one Word run per line, with its indentation, quotes and backslashes, in the code style.
TEST(RenderDocxTest, ToolCallJsonStaysVerbatimInMarkdownAndWord) {
  namespace contracts = domain::contracts;
  // The command holds both a backslash followed by n and a real line feed, written in JSON as \\n
  // and \n. The printed JSON must keep the two apart.
  const auto arguments = nlohmann::json::parse(
      R"({"command":"printf '<?xml encoding=\"utf-8\"?>' \\n > a.xml\n","nested":{"list":[1,{"fence":"~~~~"}]}})");
  contracts::Message message;
  message.message_id = contracts::MessageId("m1");
  message.role = contracts::MessageRole::Assistant;
  message.content = {{contracts::content::ToolCall{"t1", "Bash", contracts::JsonValue(arguments)}}};
  const std::string json = pretty_json(contracts::JsonValue(arguments));
  // These two checks make sure the sample really has the quotes, backslashes and indentation that
  // the rest of the test is about.
  ASSERT_NE(json.find(R"(encoding=\"utf-8\"?>' \\n > a.xml\n")"), std::string::npos) << json;
  ASSERT_NE(json.find("\n    \"list\": [\n      1,"), std::string::npos) << json;

  const std::string body = export_message_body(message, std::vector{ExportField::ToolCall});
  // The JSON holds a run of four tildes, so the fence has five.
  EXPECT_EQ(body, "Tool call: Bash\n~~~~~json\n" + json + "\n~~~~~");

  contracts::Session session;
  session.session_id = contracts::SessionId("session:s1");
  session.source_product = contracts::SourceProduct::claude_code();
  const std::vector<ExportEntry> entries{ExportEntry{.message_id = message.message_id,
                                                     .body = body,
                                                     .role = contracts::MessageRole::Assistant}};
  const std::string markdown =
      build_document(session, entries, ExportScope::FullConversation, ExportDataSource::OnDemand).markdown;
  // The leading line feed ties the match to the start of a line. The search for the closing fence
  // begins after the opening one, and the four tildes in the JSON are too short to match it.
  const auto open = markdown.find("\n~~~~~json\n");
  ASSERT_NE(open, std::string::npos) << markdown;
  const auto inside = open + std::string("\n~~~~~json\n").size();
  const auto close = markdown.find("\n~~~~~\n", inside);
  ASSERT_NE(close, std::string::npos) << markdown;
  EXPECT_EQ(markdown.substr(inside, close - inside), json);

  auto bytes = render_docx(markdown);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  const auto package = unzip(*bytes);
  const auto& document = package.parts.at("word/document.xml");
  const std::string code_run =
      R"(<w:r><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas" w:eastAsia="Microsoft YaHei"/>)"
      R"(<w:sz w:val="20"/><w:szCs w:val="20"/><w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/></w:rPr>)";
  // Builds the expected paragraph from the JSON: one styled run per line, each but the first
  // starting with a break.
  std::string runs;
  bool first = true;
  for (const auto& line : lines_of(json)) {
    runs += code_run + (first ? "" : "<w:br/>") + R"(<w:t xml:space="preserve">)" + xml_text(line) + "</w:t></w:r>";
    first = false;
  }
  // The whole code paragraph is these runs and nothing else.
  EXPECT_NE(document.find("</w:pPr>" + runs + "</w:p>"), std::string::npos) << document;
  EXPECT_NE(document.find(R"(<w:t xml:space="preserve">Tool call: Bash</w:t>)"), std::string::npos);
}

TEST(RenderDocxTest, ManyRendersMayRunAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);  // one int each: threads never share a word
  for (std::size_t i = 0; i < ok.size(); ++i) {
    // The index is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { ok[i] = render_docx("| a |\n|---|\n| ~~b~~ |\n\n- [x] t\n").has_value(); });
  }
  // All threads must be joined before the results are read, and before `ok`, which they hold by
  // reference, goes away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace vellumry::application

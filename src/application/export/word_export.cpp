// The Word side of the export: each block as WordprocessingML, and the package (content types,
// relationships, styles with the document defaults, settings, properties) zipped in memory.
#include "application/export/word_export.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "application/export/document_text.hpp"

namespace vellumry::application {

namespace {

using domain::contracts::Result;
using domain::contracts::StructuredError;

constexpr std::string_view kLinkColour = "0563C1";
constexpr std::string_view kQuoteMarkColour = "595959";
constexpr std::string_view kCodeShading = "F2F2F2";
// Twips, per paragraph kind.
constexpr unsigned kIndentStep = 360;
constexpr unsigned kQuoteIndentBase = 480;
// Every part is stamped with one fixed time, so one Markdown text always gives the same bytes.
constexpr time_t kPackageTime = 315532800;  // 1980-01-01T00:00:00Z, the earliest ZIP time

StructuredError word_render_failed() {
  return StructuredError("application.word_render_failed", "application",
                         domain::contracts::ErrorCategory::Internal,
                         "The Word document could not be generated", true);
}

// Text escaped for XML character data and attribute values. What XML cannot hold or a reader
// should not meet (bytes that are not UTF-8, control characters other than tab and line breaks,
// U+FFFE, U+FFFF) is first written as U+FFFD by the exports' shared rule (document_text.hpp),
// so no input can make the document unreadable.
std::string xml_escape(std::string_view text) {
  const std::string readable = document_text(text);
  std::string out;
  out.reserve(readable.size());
  for (const char c : readable) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;  // kept, not normalised away by the reader
      default: out += c;
    }
  }
  return out;
}

// A link destination as a relationship target: bytes that a URI may not hold (spaces, controls,
// non-ASCII, invalid UTF-8, quotes and brackets) are percent-encoded, as browsers do with an
// href, so a target never makes the package unreadable; characters a URI may hold, "%" among
// them, are kept.
std::string hyperlink_target(std::string_view destination) {
  constexpr std::string_view kKept = "-._~:/?#[]@!$&'()*+,;=%";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(destination.size());
  for (char c : destination) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

// Word and LibreOffice act on a hyperlink when the reader clicks it, so only web and mail
// addresses become one: the destination must begin with one of these schemes (compared without
// case, nothing before it). Any other link, a "javascript:" or a relative file name among them,
// stays plain text.
bool is_hyperlink_destination(std::string_view destination) {
  for (std::string_view scheme : {std::string_view("http:"), std::string_view("https:"),
                                  std::string_view("mailto:")}) {
    if (destination.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      const char c = destination[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == scheme[i];
    }
    if (same) return true;
  }
  return false;
}

// The destination a run links to as a hyperlink, if any.
const std::string* hyperlink_of(const WordRun& run) {
  return run.link && is_hyperlink_destination(*run.link) ? &*run.link : nullptr;
}

std::string attribute(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + std::string(value) + "\"";
}

std::string paragraph_properties(const WordParagraphKind& kind) {
  const auto spacing = [](std::string attributes) { return "<w:spacing" + attributes + "/>"; };
  const auto indent = [](unsigned start) {
    return "<w:ind" + attribute("w:left", std::to_string(start)) + "/>";
  };
  switch (kind.tag) {
    case WordParagraphKindTag::Normal:
      return spacing(attribute("w:after", "120") + attribute("w:line", "276"));
    case WordParagraphKindTag::Heading: {
      const unsigned level = kind.level == 0 ? 0 : kind.level - 1;
      return "<w:keepNext/>" + spacing(attribute("w:before", "240") + attribute("w:after", "120")) +
             "<w:outlineLvl" + attribute("w:val", std::to_string(level)) + "/>";
    }
    case WordParagraphKindTag::ListItem:
      return spacing(attribute("w:after", "60")) + indent(kIndentStep * kind.level + kIndentStep);
    case WordParagraphKindTag::Quote:
      return spacing(attribute("w:after", "120")) +
             indent(kIndentStep * kind.level + kQuoteIndentBase) + "<w:rPr><w:color" +
             attribute("w:val", kQuoteMarkColour) + "/></w:rPr>";
    case WordParagraphKindTag::CodeBlock:
      return spacing(attribute("w:after", "120") + attribute("w:line", "240")) + indent(kIndentStep);
  }
  return {};
}

unsigned heading_size(std::uint32_t level) {
  switch (level) {
    case 1: return 36;
    case 2: return 30;
    case 3: return 26;
    default: return 23;
  }
}

// The run formatting of one WordRun, elements in the order the schema requires.
std::string run_properties(const WordRun& run, const WordParagraphKind& kind) {
  const bool code = kind.tag == WordParagraphKindTag::CodeBlock || run.code > 0;
  const bool heading = kind.tag == WordParagraphKindTag::Heading;
  const bool bold = run.strong > 0 || heading;
  std::string out;
  if (code) {
    out += "<w:rFonts" + attribute("w:ascii", "Consolas") + attribute("w:hAnsi", "Consolas") +
           attribute("w:eastAsia", "Microsoft YaHei") + "/>";
  }
  if (bold) out += "<w:b/><w:bCs/>";
  if (run.emphasis > 0) out += "<w:i/><w:iCs/>";
  if (run.strikethrough > 0) out += "<w:strike/>";
  const bool hyperlink = hyperlink_of(run) != nullptr;
  if (hyperlink) out += "<w:color" + attribute("w:val", kLinkColour) + "/>";
  std::optional<unsigned> size;
  if (code) size = 20;
  if (heading) size = heading_size(kind.level);
  if (size) {
    const auto value = std::to_string(*size);
    out += "<w:sz" + attribute("w:val", value) + "/><w:szCs" + attribute("w:val", value) + "/>";
  }
  if (hyperlink) out += "<w:u" + attribute("w:val", "single") + "/>";
  if (code) {
    out += "<w:shd" + attribute("w:val", "clear") + attribute("w:color", "auto") +
           attribute("w:fill", kCodeShading) + "/>";
  }
  return out.empty() ? out : "<w:rPr>" + out + "</w:rPr>";
}

// Text of one line piece; tabs become Word tab characters so that indentation survives.
std::string run_text(std::string_view piece) {
  std::string out;
  std::size_t start = 0;
  while (start <= piece.size()) {
    const auto tab = piece.find('\t', start);
    const auto part = piece.substr(start, tab == std::string_view::npos ? piece.npos : tab - start);
    if (!part.empty()) out += "<w:t xml:space=\"preserve\">" + xml_escape(part) + "</w:t>";
    if (tab == std::string_view::npos) break;
    out += "<w:tab/>";
    start = tab + 1;
  }
  return out;
}

// The hyperlink targets of one document, each numbered once. A session may hold many thousands
// of links, so a target is found by hashing, not by walking the list.
class LinkTargets {
 public:
  explicit LinkTargets(std::vector<std::string>& links) : links_(links) {
    for (std::size_t i = 0; i < links.size(); ++i) numbers_.try_emplace(links[i], i + 1);
  }

  std::size_t number(const std::string& target) {
    const auto [found, added] = numbers_.try_emplace(target, links_.size() + 1);
    if (added) links_.push_back(target);
    return found->second;
  }

 private:
  std::vector<std::string>& links_;
  std::unordered_map<std::string, std::size_t> numbers_;
};

std::string paragraph_xml(const std::vector<WordRun>& runs, const WordParagraphKind& kind,
                          LinkTargets& links) {
  std::string out = "<w:p><w:pPr>" + paragraph_properties(kind) + "</w:pPr>";
  // A WordRun that is only line feeds (a hard line break) hands its breaks to the next text of
  // the paragraph, so the line still ends there; breaks at the paragraph's end give nothing.
  std::size_t pending_breaks = 0;
  for (const auto& run : runs) {
    const std::string properties = run_properties(run, kind);
    const std::string* hyperlink = hyperlink_of(run);
    std::string_view text = run.text;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto feed = text.find('\n', start);
      const auto piece = text.substr(start, feed == std::string_view::npos ? text.npos : feed - start);
      if (!piece.empty()) {
        std::string word_run = "<w:r>" + properties;
        for (; pending_breaks > 0; --pending_breaks) word_run += "<w:br/>";
        word_run += run_text(piece) + "</w:r>";
        if (hyperlink != nullptr) {
          out += "<w:hyperlink" +
                 attribute("r:id", "rIdLink" + std::to_string(links.number(*hyperlink))) +
                 attribute("w:history", "1") + ">" + word_run + "</w:hyperlink>";
        } else {
          out += word_run;
        }
      }
      if (feed == std::string_view::npos) break;
      ++pending_breaks;
      start = feed + 1;
    }
  }
  return out + "</w:p>";
}

constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kPackageRelationships =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
    R"(</Relationships>)";

// Document defaults: Aptos (Microsoft YaHei for East Asian text) at 11 pt, 120 twips after a
// paragraph, 1.15 lines. Tables without a style of their own get thin borders and cell margins.
constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr>)"
    R"(<w:rFonts w:ascii="Aptos" w:eastAsia="Microsoft YaHei" w:hAnsi="Aptos" w:cs="Aptos"/>)"
    R"(<w:sz w:val="22"/></w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276"/></w:pPr></w:pPrDefault>)"
    R"(</w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
    R"(<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/></w:style>)"
    R"(<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:tblPr>)"
    R"(<w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/>)"
    R"(<w:left w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/>)"
    R"(<w:bottom w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/>)"
    R"(<w:right w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/>)"
    R"(<w:insideH w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/>)"
    R"(<w:insideV w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/></w:tblBorders>)"
    R"(<w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/>)"
    R"(<w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar>)"
    R"(</w:tblPr></w:style>)"
    R"(</w:styles>)";

constexpr std::string_view kSettings =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:defaultTabStop w:val="720"/><w:compat>)"
    R"(<w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/>)"
    R"(</w:compat></w:settings>)";

constexpr std::string_view kCoreProperties =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
    R"(xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:creator>Vellumry</dc:creator></cp:coreProperties>)";

constexpr std::string_view kAppProperties =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">)"
    R"(<Application>Vellumry</Application></Properties>)";

// A4 portrait; one-inch margins.
constexpr std::string_view kSectionProperties =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="851" w:footer="992" w:gutter="0"/>)"
    R"(</w:sectPr>)";

std::string table_xml(const WordTable& table, LinkTargets& links) {
  std::size_t columns = 0;
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  // The schema wants the table's property and grid elements even when they set nothing.
  std::string out = "<w:tbl><w:tblPr/><w:tblGrid>";
  for (std::size_t i = 0; i < columns; ++i) out += "<w:gridCol/>";
  out += "</w:tblGrid>";
  for (const auto& row : table.rows) {
    out += "<w:tr>";
    for (const auto& cell : row) {
      out += "<w:tc>" + paragraph_xml(cell, WordParagraphKind{}, links) + "</w:tc>";
    }
    out += "</w:tr>";
  }
  return out + "</w:tbl>";
}

std::string document_xml(const std::vector<WordBlock>& blocks, std::vector<std::string>& link_list) {
  LinkTargets links(link_list);
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)";
  for (const auto& block : blocks) {
    if (const auto* paragraph = std::get_if<WordParagraph>(&block.value)) {
      out += paragraph_xml(paragraph->runs, paragraph->kind, links);
    } else {
      out += table_xml(std::get<WordTable>(block.value), links);
    }
  }
  out += kSectionProperties;
  out += "</w:body></w:document>";
  return out;
}

std::string document_relationships(const std::vector<std::string>& links) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/>)";
  for (std::size_t i = 0; i < links.size(); ++i) {
    out += "<Relationship" + attribute("Id", "rIdLink" + std::to_string(i + 1)) +
           attribute("Type",
                     "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink") +
           attribute("Target", xml_escape(hyperlink_target(links[i]))) + attribute("TargetMode", "External") + "/>";
  }
  return out + "</Relationships>";
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceReleaser {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// libzip (1.7) fills two function-local statics on the first zip_open_from_source of the process
// without synchronisation; two first opens at once can read one filled and the other not and
// refuse a writable source as "Read-only archive". Opening under one lock keeps concurrent
// exports (a batch and a single export) from failing that way; the open itself is cheap.
zip_t* open_for_truncate(zip_source_t* source, zip_error_t* error) {
  static std::mutex open_lock;
  std::lock_guard<std::mutex> guard(open_lock);
  return zip_open_from_source(source, ZIP_TRUNCATE, error);
}

// The parts zipped into memory. libzip reads the part texts when the archive is closed, so they
// must outlive the close.
Result<std::vector<std::uint8_t>> package(const std::vector<std::pair<const char*, std::string>>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceReleaser> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  if (!buffer) return std::unexpected(word_render_failed());
  // The archive releases its source on close; our own reference keeps the bytes readable after.
  zip_source_keep(buffer.get());
  zip_error_init(&error);
  std::unique_ptr<zip_t, ArchiveCloser> archive(open_for_truncate(buffer.get(), &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(buffer.get());  // the reference zip_open_from_source did not take
    return std::unexpected(word_render_failed());
  }
  for (const auto& [name, text] : parts) {
    zip_source_t* part = zip_source_buffer(archive.get(), text.data(), text.size(), 0);
    if (part == nullptr) return std::unexpected(word_render_failed());
    const zip_int64_t index = zip_file_add(archive.get(), name, part, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(part);
      return std::unexpected(word_render_failed());
    }
    if (zip_file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), kPackageTime, 0) != 0) {
      return std::unexpected(word_render_failed());
    }
  }
  if (zip_close(archive.get()) != 0) return std::unexpected(word_render_failed());
  (void)archive.release();  // closed: the handle is gone

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::unexpected(word_render_failed());
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stat.size));
  if (zip_source_open(buffer.get()) != 0) return std::unexpected(word_render_failed());
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return std::unexpected(word_render_failed());
  }
  return bytes;
}

}  // namespace

std::string to_docx_paragraph(const WordParagraph& paragraph, std::vector<std::string>& links) {
  LinkTargets targets(links);
  return paragraph_xml(paragraph.runs, paragraph.kind, targets);
}

std::string to_docx_table(const WordTable& table, std::vector<std::string>& links) {
  LinkTargets targets(links);
  return table_xml(table, targets);
}

Result<std::vector<std::uint8_t>> render_docx(std::string_view markdown) {
  try {
    const auto blocks = markdown_word_blocks(markdown);
    std::vector<std::string> links;
    std::string document = document_xml(blocks, links);
    const std::vector<std::pair<const char*, std::string>> parts = {
        {"[Content_Types].xml", std::string(kContentTypes)},
        {"_rels/.rels", std::string(kPackageRelationships)},
        {"word/document.xml", std::move(document)},
        {"word/_rels/document.xml.rels", document_relationships(links)},
        {"word/styles.xml", std::string(kStyles)},
        {"word/settings.xml", std::string(kSettings)},
        {"docProps/core.xml", std::string(kCoreProperties)},
        {"docProps/app.xml", std::string(kAppProperties)},
    };
    return package(parts);
  } catch (...) {
    // Only allocation can throw here; the caller gets the one rendering error.
    return std::unexpected(word_render_failed());
  }
}

}  // namespace vellumry::application

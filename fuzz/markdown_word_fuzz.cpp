// Markdown-to-Word: rendering never fails on Markdown, and the document part it packs must be
// text Word can open: valid UTF-8 without the control characters that XML 1.0 forbids.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "application/export/word_export.hpp"

namespace {

// Length of the valid UTF-8 sequence at `text[i]` (its scalar value in `code`), 0 when invalid.
std::size_t sequence_length(std::string_view text, std::size_t i, std::uint32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  code = lead;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t min = 0;
  if ((lead & 0xE0) == 0xC0) { length = 2; code = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; code = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; code = lead & 0x07; min = 0x10000; }
  else return 0;
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_xml_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = 0;
    const std::size_t length = sequence_length(text, i, code);
    if (length == 0) return false;
    if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') return false;
    if (code == 0xFFFE || code == 0xFFFF) return false;
    i += length;
  }
  return true;
}

std::string member(const std::vector<std::uint8_t>& archive, const char* name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) std::abort();
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) std::abort();  // the package must open
  zip_file_t* file = zip_fopen(zip, name, 0);
  if (file == nullptr) std::abort();
  std::string text;
  char chunk[4096];
  for (zip_int64_t count; (count = zip_fread(file, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(count));
  }
  zip_fclose(file);
  zip_close(zip);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  // Exported text comes from JSON strings and the index: always valid UTF-8, though it may hold
  // any character, control characters included.
  for (std::size_t i = 0; i < markdown.size();) {
    std::uint32_t code = 0;
    const std::size_t length = sequence_length(markdown, i, code);
    if (length == 0) return 0;
    i += length;
  }
  (void)vellumry::application::markdown_word_blocks(markdown);
  auto document = vellumry::application::render_docx(markdown);
  if (!document) std::abort();
  if (!is_xml_text(member(*document, "word/document.xml"))) std::abort();
  return 0;
}

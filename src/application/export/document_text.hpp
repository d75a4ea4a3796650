// The characters an export writes as they are. Controls other than tab and the line breaks make
// grep and editors take a file for binary and run in a terminal (an escape sequence recolours or
// moves the cursor, BEL rings), and XML forbids most of them; bidirectional controls make a name
// read in another order than it is written. Shared by the Markdown and Word documents and by the
// names of batch files, so that every export draws the line in the same place.
#pragma once

#include <string>
#include <string_view>

namespace vellumry::application {

// Unicode's control characters (category Cc): U+0000 to U+001F and U+007F to U+009F.
bool is_control_character(char32_t c);

// Unicode's Bidi_Control characters: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069.
bool is_bidi_control(char32_t c);

// `text` with each ill-formed UTF-8 byte, each control character other than tab, line feed and
// carriage return, and the non-characters U+FFFE and U+FFFF written as U+FFFD: the mark shows
// that something stood there, and the document stays text that every reader accepts.
std::string document_text(std::string_view text);

}  // namespace vellumry::application

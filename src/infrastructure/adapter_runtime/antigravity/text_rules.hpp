// The text rules of the AntiGravity transcripts: the session title (shared with the Codex
// adapter), the user request inside a USER_INPUT step, and the workspace named in its
// user-information block. All pure; white space is Unicode White_Space throughout.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumry::infrastructure::adapter_runtime::antigravity {

// The most characters (Unicode scalar values) a title keeps before "…" is appended.
inline constexpr std::size_t kTitleMaxChars = 60;
// A sentence-ending mark ends the title only once it holds at least this many characters, so
// "Why?" at the start of a longer request does not become the whole title.
inline constexpr std::size_t kTitleMinCharsBeforeStop = 12;

// White space collapsed to single spaces, leading heading and list markers ("#", "*", "-")
// dropped, then cut after a sentence-ending "!", "?", "。", "！" or "？" once the title holds 12
// characters, or after 60 characters with "…" appended. May be empty.
std::string make_title(std::string_view text);

// The text between the first "<USER_REQUEST>" and the "</USER_REQUEST>" after it, trimmed;
// without both markers, the whole text trimmed.
std::string extract_user_request_text(std::string_view text);

// The first line (LF-separated, a trailing CR dropped) that, trimmed, begins with "~" or "/" and
// contains " -> ": the part before its first " -> ", trimmed. Absent when no line qualifies.
std::optional<std::string> extract_workspace_from_info(std::string_view text);

// True when `text`, with leading white space removed, is not empty and does not begin with
// "<user_information>", "<environment_context>" or "<permissions instructions>": such blocks are
// context the tool injects, not the user's request, and never give a title.
bool is_title_candidate(std::string_view text);

}  // namespace vellumry::infrastructure::adapter_runtime::antigravity

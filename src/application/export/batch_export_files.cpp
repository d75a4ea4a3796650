// Batch export files: the name of each file, the numbered names of keep_both, and the write
// through a hidden temporary file that is renamed into place, so that a reader of the folder
// never sees a half-written export under its real name.
#include "application/export/batch_export_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>

#include "application/export/document_text.hpp"
#include "domain/contracts/held_commit.hpp"
#include "domain/contracts/temporary_file.hpp"

namespace vellumry::application {

namespace fs = std::filesystem;

namespace {

// The file-name text keeps at most this many characters of the title.
constexpr std::size_t kMaxTitleChars = 80;
// ... and at most this many bytes, so that the longest name built from it (scope suffix,
// extension, a keep_both number and the temporary file's dot, ".part-" and process id) stays
// within the 255 bytes a Linux file name may have, also for titles of multi-byte characters.
constexpr std::size_t kMaxTitleBytes = 200;
constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Decodes one scalar value at `pos`; an ill-formed sequence yields U+FFFD for one byte.
std::uint32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  }
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return kReplacementCharacter;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kReplacementCharacter;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return kReplacementCharacter;
  }
  pos += length;
  return value;
}

void append_utf8(std::string& out, std::uint32_t c) {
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

// Unicode White_Space, less the controls among it, which are dropped before this is asked.
bool is_white_space(std::uint32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_reserved(std::uint32_t c) {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

std::string_view scope_suffix(ExportScope scope) {
  switch (scope) {
    case ExportScope::QuestionAnswerPairs:
      return "-qa";
    case ExportScope::PersonalOnly:
      return "-personal";
    default:
      return "";
  }
}

// The file name of `path` when it is valid UTF-8 text, else `fallback`.
std::string name_or(const fs::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  if (name.empty()) return std::string(fallback);
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t before = pos;
    // Only an ill-formed sequence decodes to U+FFFD from a single byte.
    if (decode_utf8(name, pos) == kReplacementCharacter && pos - before == 1) {
      return std::string(fallback);
    }
  }
  return name;
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Creating a temporary file gives up after this many names that were all taken.
constexpr int kTemporaryNameAttempts = 8;
// Creates a new file for the content beside `target` in `folder`: a fresh name each time, created
// exclusively and never through a symbolic link, so that nothing already there (a link, a hard
// link to a file elsewhere, another process's file) is ever opened, truncated or removed.
// Answers the open descriptor, or the error when no name could be created.
std::expected<int, std::error_code> create_temporary(const contracts::HeldFolder& folder, const fs::path& target,
                                                     const BatchFileCalls& calls, std::string& temporary) {
  std::error_code error;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = temporary_path_for(target, static_cast<std::uint64_t>(::getpid()), calls.random_name_part())
                    .filename()
                    .string();
    const int fd = calls.open(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    error = last_error();
    if (error.value() != EEXIST) break;
  }
  return std::unexpected(error);
}

// Writes all of `content` to `fd`, gives it its finished mode and closes it, whatever happens.
// While it is written the file is the user's alone.
std::error_code write_and_close(int fd, std::span<const std::uint8_t> content, const BatchFileCalls& calls) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = calls.write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, contracts::new_file_mode()) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  // Linux releases the descriptor even when close reports EINTR.
  if (calls.close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

}  // namespace

std::string export_file_name(const std::optional<std::string>& title, ExportScope scope,
                             BatchExportFormat format) {
  const std::string_view source = title ? std::string_view(*title) : std::string_view("conversation");

  // Controls dropped, reserved characters replaced, white-space runs collapsed to one space with
  // none at either end: one pass that remembers a pending space.
  std::vector<std::uint32_t> chars;
  chars.reserve(source.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < source.size();) {
    std::uint32_t c = decode_utf8(source, pos);
    // A bidirectional control would show the name in another order than it has.
    if (is_control_character(c) || is_bidi_control(c)) continue;
    if (is_reserved(c)) c = '-';
    if (is_white_space(c)) {
      pending_space = !chars.empty();
      continue;
    }
    if (pending_space) chars.push_back(' ');
    pending_space = false;
    chars.push_back(c);
  }
  while (!chars.empty() && (chars.back() == '.' || chars.back() == ' ')) chars.pop_back();
  // A leading dot would hide the file (and "." or ".." name the folders themselves).
  std::size_t first = 0;
  while (first < chars.size() && (chars[first] == '.' || chars[first] == ' ')) ++first;

  std::string text;
  std::size_t kept = 0;
  for (std::size_t i = first; i < chars.size() && kept < kMaxTitleChars; ++i, ++kept) {
    std::string encoded;
    append_utf8(encoded, chars[i]);
    if (text.size() + encoded.size() > kMaxTitleBytes) break;
    text += encoded;
  }
  if (text.empty()) text = "conversation";
  text += scope_suffix(scope);
  text += format == BatchExportFormat::Word ? ".docx" : ".md";
  return text;
}

bool path_entry_exists(const fs::path& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

bool entry_exists(const contracts::HeldFolder& folder, const std::string& name) {
  struct stat status;
  return ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<fs::path> first_free_numbered_name(const fs::path& target,
                                                 const std::function<bool(const fs::path&)>& taken) {
  const std::string name = name_or(target, "");
  std::string stem = "export";
  std::string extension;
  if (!name.empty()) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      stem = name;
    } else {
      stem = name.substr(0, dot);
      extension = name.substr(dot + 1);
    }
  }
  const fs::path folder = target.parent_path();
  for (std::uint32_t n = kFirstKeepBothNumber; n <= kLastKeepBothNumber; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (!extension.empty()) candidate += "." + extension;
    fs::path path = folder / candidate;
    if (!taken(path)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> BatchNames::unique(const fs::path& named) const {
  if (!given(named)) return named;
  return first_free_numbered_name(named, [this](const fs::path& path) { return given(path); });
}

fs::path temporary_path_for(const fs::path& target, std::uint64_t process_id, std::string_view random_part) {
  return target.parent_path() / ("." + name_or(target, "export") + ".part-" + std::to_string(process_id) +
                                 "-" + std::string(random_part));
}

BatchFileCalls BatchFileCalls::standard() {
  BatchFileCalls calls;
  calls.random_name_part = contracts::random_name_part;
  calls.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
  calls.close = [](int fd) { return ::close(fd); };
  calls.open = [](int folder, const char* name, int flags, mode_t mode) {
    return ::openat(folder, name, flags, mode);
  };
  const auto commit = contracts::CommitCalls::standard();
  calls.rename = commit.rename;
  calls.exchange = commit.exchange;
  calls.unlink = commit.unlink;
  return calls;
}

namespace {

// "No space left on device (os error 28)"
std::string io_reason(std::error_code error) {
  std::string reason = error.message();
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    reason += " (os error " + std::to_string(error.value()) + ")";
  }
  return reason;
}

}  // namespace

contracts::StructuredError io_error(std::string_view code, std::error_code error) {
  auto built = export_error(code, "The batch export file could not be written");
  built.category = contracts::ErrorCategory::Io;
  built.retryable = true;
  built.with_detail("io_reason", io_reason(error));
  return built;
}

contracts::Result<CommitResult> write_through_temporary(const contracts::HeldFolder& folder, const fs::path& target,
                                                        std::span<const std::uint8_t> content,
                                                        bool replace_existing, const BatchFileCalls& calls,
                                                        const std::function<contracts::Result<void>()>& writable) {
  const std::string name = target.filename().string();
  if (!contracts::is_single_component(name)) {
    return std::unexpected(io_error("application.batch_export_write_failed", std::error_code(EINVAL, std::system_category())));
  }
  std::string temporary;
  auto fd = create_temporary(folder, target, calls, temporary);
  // Nothing was created, so nothing is removed: what has the name is not this export's.
  if (!fd) return std::unexpected(io_error("application.batch_export_write_failed", fd.error()));
  struct stat created;
  if (::fstat(*fd, &created) != 0) {
    const std::error_code error = last_error();
    ::close(*fd);
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return std::unexpected(io_error("application.batch_export_write_failed", error));
  }
  if (auto error = write_and_close(*fd, content, calls)) {
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return std::unexpected(io_error("application.batch_export_write_failed", error));
  }
  std::optional<contracts::StructuredError> refusal;
  const auto still_writable = [&] {
    if (!writable) return true;
    auto checked = writable();
    if (!checked) refusal = std::move(checked.error());
    return checked.has_value();
  };
  const contracts::CommitCalls commit{.rename = calls.rename, .exchange = calls.exchange, .unlink = calls.unlink};
  const auto committed = contracts::commit_temporary(folder, temporary, name, {created.st_dev, created.st_ino},
                                                     replace_existing, still_writable, commit);
  if (!committed) {
    const std::error_code error(committed.error().error, std::system_category());
    if (committed.error().step == contracts::CommitFailure::Step::TakeBack && refusal) {
      // The refusal stands, and says that the file could not be taken back from there.
      return std::unexpected(std::move(refusal->with_detail("io_reason", io_reason(error))));
    }
    return std::unexpected(io_error("application.batch_export_commit_failed", error));
  }
  if (*committed == contracts::CommitOutcome::Refused) return std::unexpected(std::move(*refusal));
  return *committed == contracts::CommitOutcome::Written ? CommitResult::Written : CommitResult::TargetAppeared;
}

contracts::Result<CommitResult> write_through_temporary(const fs::path& target, std::span<const std::uint8_t> content,
                                                        bool replace_existing, const BatchFileCalls& calls) {
  auto folder = contracts::HeldFolder::open(target.parent_path());
  if (!folder) {
    return std::unexpected(io_error("application.batch_export_write_failed",
                                    std::error_code(folder.error(), std::system_category())));
  }
  return write_through_temporary(*folder, target, content, replace_existing, calls);
}

}  // namespace vellumry::application

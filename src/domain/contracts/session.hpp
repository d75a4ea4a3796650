// The domain form of an agent session and of one parse of its source files. These records are
// written as JSON (for the session view) and never read back; SourceArtifact has no JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/contracts/evidence.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"
#include "domain/contracts/schema.hpp"

namespace vellumry::domain::contracts {

enum class MessageRole { User, Assistant, System, Tool, Unknown };
enum class SessionParseStatus { Complete, Partial, Changing, UnsupportedVersion, Corrupt };
enum class AttachmentAvailability { Available, Missing, NotArchived, Unsupported };

std::string_view to_string(MessageRole role);                   // "user", "assistant", ...
std::string_view to_string(SessionParseStatus status);          // "complete", ..., "unsupported_version"
std::string_view to_string(AttachmentAvailability availability);  // "available", ..., "not_archived"
std::optional<MessageRole> parse_message_role(std::string_view text);
std::optional<SessionParseStatus> parse_session_parse_status(std::string_view text);
std::optional<AttachmentAvailability> parse_attachment_availability(std::string_view text);

struct SourceProduct {
  std::string product_id;
  std::string display_name;

  static SourceProduct antigravity();  // ("antigravity", "Antigravity")
  static SourceProduct claude_code();  // ("claude_code", "Claude Code")
  static SourceProduct codex();        // ("codex", "Codex")

  friend bool operator==(const SourceProduct&, const SourceProduct&) = default;
};

namespace content {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct FileReference {
  AttachmentId attachment_id;
  friend bool operator==(const FileReference&, const FileReference&) = default;
};
struct ImageReference {
  AttachmentId attachment_id;
  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};
struct ToolCall {
  std::string tool_call_id;  // the agent tool's own call id, not one of our identifier types
  std::string name;
  JsonValue arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
  std::string tool_call_id;
  JsonValue result;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct QuotedContent {
  std::string text;
  std::vector<EvidenceRef> evidence;
  friend bool operator==(const QuotedContent&, const QuotedContent&) = default;
};
// Content the adapter does not map, kept as it stood in the source.
struct Unknown {
  std::optional<std::string> source_type;
  JsonValue value;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace content

// One piece of a message's content; the variant index is the declaration order of the tags
// "text", "file_reference", "image_reference", "tool_call", "tool_result", "quoted_content",
// "unknown".
struct ContentPart {
  std::variant<content::Text, content::FileReference, content::ImageReference, content::ToolCall,
               content::ToolResult, content::QuotedContent, content::Unknown>
      value;
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// The "type" tag of a content part.
std::string_view content_part_type(const ContentPart& part);

struct Message {
  MessageId message_id;
  std::optional<std::string> source_native_id;
  std::optional<MessageId> parent_message_id;
  std::optional<std::string> branch_id;
  std::uint64_t sequence = 0;
  MessageRole role = MessageRole::Unknown;
  std::optional<TimestampMillis> created_at;
  std::vector<ContentPart> content;
  std::vector<EvidenceRef> evidence;
  friend bool operator==(const Message&, const Message&) = default;
};

// The messages of an observation, in order. A transcript may hold a million short messages, and
// a Message with its identifier, content and evidence costs several hundred bytes in the heap;
// the list keeps each one as a compact encoding instead (its texts plus a few bytes), and the
// identifiers and hash that every evidence reference repeats once for the whole list. Reading a
// message decodes a copy of it, equal to the one appended.
class MessageList {
 public:
  // Yields decoded copies, so `*it` is a value, not a reference into the list. The copies are
  // const: a change to one could never reach the list.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using reference = const Message;
    using pointer = void;

    const_iterator() = default;
    const Message operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class MessageList;
    const_iterator(const MessageList* list, std::size_t index) : list_(list), index_(index) {}
    const MessageList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  MessageList() = default;
  MessageList(std::initializer_list<Message> messages);

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // A decoded copy of message `index` (< size()).
  const Message operator[](std::size_t index) const;
  const Message front() const { return (*this)[0]; }
  const Message back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void push_back(const Message& message);
  void clear();

  // Hands every message over in order, releasing the storage behind those already handed over,
  // so that a list can be turned into another form without holding both whole; the list is
  // empty afterwards.
  template <typename Take>
  void drain(Take&& take) {
    const std::size_t count = size();
    for (std::size_t index = 0; index < count; ++index) {
      take((*this)[index]);
      release_before(index + 1);
    }
    clear();
  }

  friend bool operator==(const MessageList& a, const MessageList& b);

 private:
  // Frees the storage block before the one holding message `index`, during an in-order drain.
  void release_before(std::size_t index);

  // Memory of the blocks: the heap's for most, pages of the system's own for the blocks of a
  // long list (see message_list.cpp).
  struct BlockAllocator {
    using value_type = char;
    template <typename Other>
    struct rebind {
      using other = BlockAllocator;
    };
    char* allocate(std::size_t bytes);
    void deallocate(char* block, std::size_t bytes) noexcept;
    friend bool operator==(BlockAllocator, BlockAllocator) { return true; }
  };
  using Block = std::basic_string<char, std::char_traits<char>, BlockAllocator>;

  std::vector<Block> blocks_;            // encodings, appended; a block never reallocates
  std::vector<std::uint64_t> starts_;    // per message: block index << 40 | offset in block
  std::vector<SharedText> shared_;       // texts that evidence references repeat
  std::string scratch_;                  // the encoding being built
};

struct Attachment {
  AttachmentId attachment_id;
  std::optional<std::string> display_name;
  std::optional<std::string> media_type;
  std::optional<std::uint64_t> byte_length;
  AttachmentAvailability availability = AttachmentAvailability::Missing;
  std::vector<EvidenceRef> evidence;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Session {
  SessionId session_id;
  SourceProduct source_product;
  std::optional<std::string> source_native_id;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  std::optional<TimestampMillis> created_at;
  std::optional<TimestampMillis> updated_at;
  std::vector<SessionObservationId> observation_ids;
  friend bool operator==(const Session&, const Session&) = default;
};

struct SessionObservation {
  SessionObservationId session_observation_id;
  SessionId session_id;
  TimestampMillis observed_at = 0;
  std::vector<SourceArtifactId> source_artifact_ids;
  std::string adapter_id;
  std::string adapter_version;
  std::string rule_id;
  std::string rule_version;
  SchemaVersion schema_version = SchemaVersion::current();
  SessionParseStatus parse_status = SessionParseStatus::Complete;
  std::optional<std::string> main_branch_id;
  MessageList messages;
  std::vector<Attachment> attachments;
  friend bool operator==(const SessionObservation&, const SessionObservation&) = default;
};

// One source file of a catalogued location. No JSON form.
struct SourceArtifact {
  SourceArtifactId source_artifact_id;
  SourceLocationId source_location_id;
  std::string relative_path;  // non-UTF-8 path bytes replaced by U+FFFD
  std::optional<std::string> content_hash;  // "sha256:" + 64 lowercase hex digits
  std::uint64_t byte_length = 0;
  TimestampMillis observed_at = 0;
  friend bool operator==(const SourceArtifact&, const SourceArtifact&) = default;
};

// Compact JSON writers: every key in declaration order, absent values null, a content part's
// "type" first; generic values (tool arguments, results, unknown content) with sorted keys.
void write_json(JsonTextWriter& writer, MessageRole role);
void write_json(JsonTextWriter& writer, SessionParseStatus status);
void write_json(JsonTextWriter& writer, AttachmentAvailability availability);
void write_json(JsonTextWriter& writer, const SourceProduct& product);
void write_json(JsonTextWriter& writer, const ContentPart& part);
void write_json(JsonTextWriter& writer, const Message& message);
void write_json(JsonTextWriter& writer, const MessageList& messages);  // an array
void write_json(JsonTextWriter& writer, const Attachment& attachment);
void write_json(JsonTextWriter& writer, const Session& session);
void write_json(JsonTextWriter& writer, const SessionObservation& observation);
// The same object without its "messages" member, for a view whose messages are sent in windows.
void write_observation_without_messages(JsonTextWriter& writer, const SessionObservation& observation);

}  // namespace vellumry::domain::contracts

// The compact encoding behind MessageList. A message is written as a flags byte (which optional
// fields are present, and the role), variable-length integers, and length-prefixed texts; a
// generic value as its compact JSON text; an evidence reference names its observation, artifact
// and hash by their place in the list's table of shared texts. The encoding never leaves the
// process, so it carries no version.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "domain/contracts/session.hpp"

namespace vellumry::domain::contracts {
namespace {

// Blocks are filled to about this size; a larger message gets a block of its own.
constexpr std::size_t kBlockBytes = 256 * 1024;
// A list that has filled this many blocks is a long transcript's: its further blocks are this
// large, and blocks of this size or more are pages taken from the system, which go back to it as
// soon as the list lets go of them. From the heap, the tens of MiB of a long transcript parsed
// on a worker thread would stay with that thread's malloc arena once the list is gone, every
// parsing thread keeping about as much as the longest transcript it ever parsed. Pages cost a
// fault each, which only long lists pay.
constexpr std::size_t kHeapBlocks = 16;
constexpr std::size_t kMappedBlockBytes = 4 * 1024 * 1024;
constexpr int kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
// Evidence texts beyond this many distinct ones are written out in each reference, so that a
// lookup stays a short scan.
constexpr std::size_t kMaxSharedTexts = 32;

enum MessageFlags : std::uint8_t {
  kHasSourceNativeId = 1,
  kHasParent = 2,
  kHasBranch = 4,
  kHasCreatedAt = 8,
  kRoleShift = 4,
};

class Writer {
 public:
  Writer(std::string& out, std::vector<SharedText>& shared) : out_(out), shared_(shared) {}

  void byte(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void number(std::uint64_t value) {
    while (value >= 0x80) {
      byte(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    byte(static_cast<std::uint8_t>(value));
  }
  void text(std::string_view value) {
    number(value.size());
    out_.append(value);
  }
  void optional_text(const std::optional<std::string>& value) {
    byte(value ? 1 : 0);
    if (value) text(*value);
  }
  // 0 and the text itself, or the place of a shared text plus one.
  void shared(const SharedText& value) {
    const auto found = std::ranges::find(shared_, value);
    if (found != shared_.end()) return number(static_cast<std::uint64_t>(found - shared_.begin()) + 1);
    if (shared_.size() < kMaxSharedTexts) {
      shared_.push_back(value);
      return number(shared_.size());
    }
    number(0);
    text(value.str());
  }
  void json(const JsonValue& value) {
    // A null is the common default of a part that carries nothing; it decodes without any text.
    if (value.is_null()) return byte(0);
    byte(1);
    text(value.dump());
  }

  void locator(const EvidenceLocator& value) {
    byte(static_cast<std::uint8_t>(value.value.index()));
    std::visit(
        [this](const auto& alternative) {
          using T = std::decay_t<decltype(alternative)>;
          if constexpr (std::is_same_v<T, locator::ByteRange>) {
            number(alternative.offset);
            number(alternative.length);
          } else if constexpr (std::is_same_v<T, locator::JsonPointer>) {
            text(alternative.pointer);
          } else if constexpr (std::is_same_v<T, locator::JsonlLine>) {
            number(alternative.line);
          } else if constexpr (std::is_same_v<T, locator::SqliteRow>) {
            text(alternative.table);
            text(alternative.row_id);
          } else if constexpr (std::is_same_v<T, locator::ArchiveMember>) {
            text(alternative.member_path);
            byte(alternative.nested ? 1 : 0);
            if (alternative.nested) locator(*alternative.nested);
          } else if constexpr (std::is_same_v<T, locator::Opaque>) {
            text(alternative.locator_type);
            text(alternative.value);
          }
        },
        value.value);
  }
  void evidence(const std::vector<EvidenceRef>& references) {
    number(references.size());
    for (const EvidenceRef& reference : references) {
      shared(reference.session_observation_id.shared_text());
      shared(reference.source_artifact_id.shared_text());
      shared(reference.source_artifact_hash);
      locator(reference.locator);
    }
  }

  void part(const ContentPart& value) {
    byte(static_cast<std::uint8_t>(value.value.index()));
    std::visit(
        [this](const auto& alternative) {
          using T = std::decay_t<decltype(alternative)>;
          if constexpr (std::is_same_v<T, content::Text>) {
            text(alternative.text);
          } else if constexpr (std::is_same_v<T, content::FileReference> ||
                               std::is_same_v<T, content::ImageReference>) {
            text(alternative.attachment_id.as_str());
          } else if constexpr (std::is_same_v<T, content::ToolCall>) {
            text(alternative.tool_call_id);
            text(alternative.name);
            json(alternative.arguments);
          } else if constexpr (std::is_same_v<T, content::ToolResult>) {
            text(alternative.tool_call_id);
            json(alternative.result);
          } else if constexpr (std::is_same_v<T, content::QuotedContent>) {
            text(alternative.text);
            evidence(alternative.evidence);
          } else if constexpr (std::is_same_v<T, content::Unknown>) {
            optional_text(alternative.source_type);
            json(alternative.value);
          }
        },
        value.value);
  }

  void message(const Message& value) {
    std::uint8_t flags = static_cast<std::uint8_t>(static_cast<std::uint8_t>(value.role) << kRoleShift);
    if (value.source_native_id) flags |= kHasSourceNativeId;
    if (value.parent_message_id) flags |= kHasParent;
    if (value.branch_id) flags |= kHasBranch;
    if (value.created_at) flags |= kHasCreatedAt;
    byte(flags);
    number(value.sequence);
    text(value.message_id.as_str());
    if (value.source_native_id) text(*value.source_native_id);
    if (value.parent_message_id) text(value.parent_message_id->as_str());
    if (value.branch_id) text(*value.branch_id);
    if (value.created_at) number(*value.created_at);
    number(value.content.size());
    for (const ContentPart& part_value : value.content) part(part_value);
    evidence(value.evidence);
  }

 private:
  std::string& out_;
  std::vector<SharedText>& shared_;
};

// Reads what Writer wrote; the input is the list's own, so it is trusted.
class Reader {
 public:
  Reader(const char* at, const std::vector<SharedText>& shared) : at_(at), shared_(shared) {}

  std::uint8_t byte() { return static_cast<std::uint8_t>(*at_++); }
  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t next = byte();
      value |= static_cast<std::uint64_t>(next & 0x7F) << shift;
      if ((next & 0x80) == 0) return value;
    }
  }
  std::string_view text_view() {
    const std::size_t length = static_cast<std::size_t>(number());
    const std::string_view value(at_, length);
    at_ += length;
    return value;
  }
  std::string text() { return std::string(text_view()); }
  std::optional<std::string> optional_text() {
    if (byte() == 0) return std::nullopt;
    return text();
  }
  SharedText shared() {
    const std::uint64_t place = number();
    if (place == 0) return SharedText(text_view());
    return shared_[static_cast<std::size_t>(place - 1)];
  }
  JsonValue json() {
    if (byte() == 0) return JsonValue();
    return JsonValue::from_compact_text(text());
  }

  EvidenceLocator locator() {
    EvidenceLocator value;
    switch (byte()) {
      case 0:
        value.value = locator::WholeArtifact{};
        break;
      case 1: {
        locator::ByteRange range;
        range.offset = number();
        range.length = number();
        value.value = range;
        break;
      }
      case 2:
        value.value = locator::JsonPointer{text()};
        break;
      case 3:
        value.value = locator::JsonlLine{number()};
        break;
      case 4: {
        locator::SqliteRow row;
        row.table = text();
        row.row_id = text();
        value.value = std::move(row);
        break;
      }
      case 5: {
        std::string path = text();
        std::unique_ptr<EvidenceLocator> nested;
        if (byte() != 0) nested = std::make_unique<EvidenceLocator>(locator());
        value.value = locator::ArchiveMember(std::move(path), std::move(nested));
        break;
      }
      default: {
        locator::Opaque opaque;
        opaque.locator_type = text();
        opaque.value = text();
        value.value = std::move(opaque);
        break;
      }
    }
    return value;
  }
  std::vector<EvidenceRef> evidence() {
    std::vector<EvidenceRef> references(static_cast<std::size_t>(number()));
    for (EvidenceRef& reference : references) {
      reference.session_observation_id = SessionObservationId(shared());
      reference.source_artifact_id = SourceArtifactId(shared());
      reference.source_artifact_hash = shared();
      reference.locator = locator();
    }
    return references;
  }

  ContentPart part() {
    ContentPart value;
    switch (byte()) {
      case 0:
        value.value = content::Text{text()};
        break;
      case 1:
        value.value = content::FileReference{AttachmentId(text_view())};
        break;
      case 2:
        value.value = content::ImageReference{AttachmentId(text_view())};
        break;
      case 3: {
        content::ToolCall call;
        call.tool_call_id = text();
        call.name = text();
        call.arguments = json();
        value.value = std::move(call);
        break;
      }
      case 4: {
        content::ToolResult result;
        result.tool_call_id = text();
        result.result = json();
        value.value = std::move(result);
        break;
      }
      case 5: {
        content::QuotedContent quoted;
        quoted.text = text();
        quoted.evidence = evidence();
        value.value = std::move(quoted);
        break;
      }
      default: {
        content::Unknown unknown;
        unknown.source_type = optional_text();
        unknown.value = json();
        value.value = std::move(unknown);
        break;
      }
    }
    return value;
  }

  Message message() {
    Message value;
    const std::uint8_t flags = byte();
    value.role = static_cast<MessageRole>(flags >> kRoleShift);
    value.sequence = number();
    value.message_id = MessageId(text_view());
    if (flags & kHasSourceNativeId) value.source_native_id = text();
    if (flags & kHasParent) value.parent_message_id = MessageId(text_view());
    if (flags & kHasBranch) value.branch_id = text();
    if (flags & kHasCreatedAt) value.created_at = number();
    value.content.resize(static_cast<std::size_t>(number()));
    for (ContentPart& part_value : value.content) part_value = part();
    value.evidence = evidence();
    return value;
  }

 private:
  const char* at_;
  const std::vector<SharedText>& shared_;
};

}  // namespace

char* MessageList::BlockAllocator::allocate(std::size_t bytes) {
  if (bytes < kMappedBlockBytes) return std::allocator<char>().allocate(bytes);
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(pages);
}

void MessageList::BlockAllocator::deallocate(char* block, std::size_t bytes) noexcept {
  if (bytes < kMappedBlockBytes) return std::allocator<char>().deallocate(block, bytes);
  ::munmap(block, bytes);
}

MessageList::MessageList(std::initializer_list<Message> messages) {
  for (const Message& message : messages) push_back(message);
}

const Message MessageList::operator[](std::size_t index) const {
  const std::uint64_t start = starts_[index];
  const Block& block = blocks_[static_cast<std::size_t>(start >> kOffsetBits)];
  return Reader(block.data() + (start & kOffsetMask), shared_).message();
}

void MessageList::push_back(const Message& message) {
  scratch_.clear();
  Writer(scratch_, shared_).message(message);
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < scratch_.size()) {
    const std::size_t block_bytes = blocks_.size() < kHeapBlocks ? kBlockBytes : kMappedBlockBytes;
    blocks_.emplace_back();
    // A block's memory holds one byte beyond its capacity, the string's terminator.
    blocks_.back().reserve(std::max(block_bytes - 1, scratch_.size()));
  }
  Block& block = blocks_.back();
  starts_.push_back((static_cast<std::uint64_t>(blocks_.size() - 1) << kOffsetBits) | block.size());
  block.append(scratch_.data(), scratch_.size());
  // A large message must not leave a large scratch buffer behind.
  if (scratch_.capacity() > kBlockBytes) std::string().swap(scratch_);
}

void MessageList::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  starts_.clear();
  starts_.shrink_to_fit();
  shared_.clear();
  std::string().swap(scratch_);
}

void MessageList::release_before(std::size_t index) {
  if (index >= starts_.size()) return;
  // Messages are handed over in order, so the blocks before the previous one are gone already.
  const std::size_t first_live = static_cast<std::size_t>(starts_[index] >> kOffsetBits);
  if (first_live > 0 && blocks_[first_live - 1].capacity() != 0) {
    Block().swap(blocks_[first_live - 1]);
  }
}

bool operator==(const MessageList& a, const MessageList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    if (!(a[index] == b[index])) return false;
  }
  return true;
}

void write_json(JsonTextWriter& writer, const MessageList& messages) {
  writer.begin_array();
  for (const Message& message : messages) write_json(writer, message);
  writer.end_array();
}

}  // namespace vellumry::domain::contracts

/*
 * Copies, compares, destroys and writes out the records that say where in a source artifact
 * something was found. A locator is a variant, and its index drives both the "type" tag and the
 * choice of fields to write. An archive member may own a further locator, which makes a chain;
 * copy, comparison and destruction walk that chain in loops, while the two JSON forms follow it by
 * calling themselves. The streamed form and the generic form carry the same keys and must be
 * changed together. A reference wraps its locator in either form.
 */
#include "domain/contracts/evidence.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts {

namespace locator {

// Takes over `inner`; a null pointer means that the chain ends at this member.
ArchiveMember::ArchiveMember(std::string path, std::unique_ptr<EvidenceLocator> inner)
    : member_path(std::move(path)), nested(std::move(inner)) {}

// A nested chain is copied level by level in a loop, so a long chain cannot exhaust the stack.
ArchiveMember::ArchiveMember(const ArchiveMember& other) : member_path(other.member_path) {
  // `source` and `target` step down the two chains together. For a.zip holding b.zip holding a
  // byte range, the first round links a copy of b.zip, and the second copies the byte range and
  // returns.
  const ArchiveMember* source = &other;
  ArchiveMember* target = this;
  while (source->nested) {
    const EvidenceLocator& inner = *source->nested;
    const auto* inner_member = std::get_if<ArchiveMember>(&inner.value);
    if (inner_member == nullptr) {
      // Another kind of locator has no `nested`, so it is the last link and an ordinary copy of it
      // is complete.
      target->nested = std::make_unique<EvidenceLocator>(inner);
      return;
    }
    // The new link gets the path and a null `nested`. Copying `inner` whole would call this
    // constructor again for each level below, which is the recursion the loop replaces.
    auto copy = std::make_unique<EvidenceLocator>(
        EvidenceLocator{ArchiveMember(inner_member->member_path, nullptr)});
    // The address is taken before the move, because `copy` is null afterwards. It stays valid, as
    // moving a unique_ptr leaves the heap object where it is.
    ArchiveMember* next_target = &std::get<ArchiveMember>(copy->value);
    target->nested = std::move(copy);
    target = next_target;
    source = inner_member;
  }
}

ArchiveMember& ArchiveMember::operator=(const ArchiveMember& other) {
  if (this != &other) {
    // The full copy is made before this object changes, so an exception while copying leaves the
    // old chain whole. The move assignment then frees the old chain through the destructor's loop.
    ArchiveMember copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Unlinks the chain iteratively for the same reason as the copy.
ArchiveMember::~ArchiveMember() {
  std::unique_ptr<EvidenceLocator> next = std::move(nested);
  while (next) {
    auto* inner_member = std::get_if<ArchiveMember>(&next->value);
    // The rest of the chain is taken out of the link before `next` is replaced. The link destroyed
    // by that assignment then has an empty `nested`, so its own destructor finds nothing to
    // unwind.
    std::unique_ptr<EvidenceLocator> after =
        inner_member != nullptr ? std::move(inner_member->nested) : nullptr;
    next = std::move(after);
  }
}

// Walks both chains in step, one path per round, and stops at the first difference.
bool operator==(const ArchiveMember& a, const ArchiveMember& b) {
  const ArchiveMember* left = &a;
  const ArchiveMember* right = &b;
  while (true) {
    if (left->member_path != right->member_path) return false;
    // At least one chain ends here, and they are equal only if both do: a.zip alone differs from
    // a.zip holding b.zip.
    if (!left->nested || !right->nested) return !left->nested && !right->nested;
    const auto* left_member = std::get_if<ArchiveMember>(&left->nested->value);
    const auto* right_member = std::get_if<ArchiveMember>(&right->nested->value);
    if (left_member == nullptr || right_member == nullptr) {
      // At most one side is an archive member here. If one is, the variant indexes differ and the
      // result is false, so this comparison can't come back into this function.
      return *left->nested == *right->nested;
    }
    left = left_member;
    right = right_member;
  }
}

}  // namespace locator

namespace {

// Indexed by the variant's index, so the order must follow the alternatives of EvidenceLocator: a
// SqliteRow has index 4 and gives "sqlite_row". The reader's kTags holds the same names in the
// same order.
constexpr std::array<std::string_view, 7> kLocatorTypes = {
    "whole_artifact", "byte_range", "json_pointer", "jsonl_line",
    "sqlite_row",     "archive_member", "opaque"};

}  // namespace

std::string_view locator_type(const EvidenceLocator& locator) {
  return kLocatorTypes[locator.value.index()];
}

void write_json(JsonTextWriter& writer, const EvidenceLocator& evidence_locator) {
  writer.begin_object();
  writer.key("type").string(locator_type(evidence_locator));
  std::visit(
      [&writer](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        // The test must be `if constexpr`, since each kind has other members and a plain `if`
        // would not compile. WholeArtifact has no branch because its tag is the whole record; a
        // new kind without a branch would likewise write only its tag.
        if constexpr (std::is_same_v<Kind, locator::ByteRange>) {
          writer.key("offset").number(kind.offset);
          writer.key("length").number(kind.length);
        } else if constexpr (std::is_same_v<Kind, locator::JsonPointer>) {
          writer.key("pointer").string(kind.pointer);
        } else if constexpr (std::is_same_v<Kind, locator::JsonlLine>) {
          writer.key("line").number(kind.line);
        } else if constexpr (std::is_same_v<Kind, locator::SqliteRow>) {
          writer.key("table").string(kind.table);
          writer.key("row_id").string(kind.row_id);
        } else if constexpr (std::is_same_v<Kind, locator::ArchiveMember>) {
          writer.key("member_path").string(kind.member_path);
          writer.key("nested");
          if (kind.nested) {
            write_json(writer, *kind.nested);
          } else {
            writer.null();
          }
        } else if constexpr (std::is_same_v<Kind, locator::Opaque>) {
          writer.key("locator_type").string(kind.locator_type);
          writer.key("value").string(kind.value);
        }
      },
      evidence_locator.value);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const EvidenceRef& reference) {
  writer.begin_object();
  writer.key("session_observation_id").string(reference.session_observation_id.as_str());
  writer.key("source_artifact_id").string(reference.source_artifact_id.as_str());
  writer.key("source_artifact_hash").string(reference.source_artifact_hash.str());
  writer.key("locator");
  write_json(writer, reference.locator);
  writer.end_object();
}

// nlohmann::json keeps object keys sorted, so "type" isn't first here as it is in the streamed
// form: a byte range comes out as length, offset, type.
JsonValue to_json_value(const EvidenceLocator& evidence_locator) {
  nlohmann::json value = nlohmann::json::object();
  value["type"] = std::string(locator_type(evidence_locator));
  std::visit(
      [&value](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, locator::ByteRange>) {
          value["offset"] = kind.offset;
          value["length"] = kind.length;
        } else if constexpr (std::is_same_v<Kind, locator::JsonPointer>) {
          value["pointer"] = kind.pointer;
        } else if constexpr (std::is_same_v<Kind, locator::JsonlLine>) {
          value["line"] = kind.line;
        } else if constexpr (std::is_same_v<Kind, locator::SqliteRow>) {
          value["table"] = kind.table;
          value["row_id"] = kind.row_id;
        } else if constexpr (std::is_same_v<Kind, locator::ArchiveMember>) {
          value["member_path"] = kind.member_path;
          // A default-built nlohmann::json is null, so the key is present even at the end of a
          // chain.
          value["nested"] = kind.nested ? to_json_value(*kind.nested).get() : nlohmann::json();
        } else if constexpr (std::is_same_v<Kind, locator::Opaque>) {
          value["locator_type"] = kind.locator_type;
          value["value"] = kind.value;
        }
      },
      evidence_locator.value);
  return JsonValue(std::move(value));
}

JsonValue to_json_value(const EvidenceRef& reference) {
  nlohmann::json value = nlohmann::json::object();
  value["session_observation_id"] = reference.session_observation_id.as_str();
  value["source_artifact_id"] = reference.source_artifact_id.as_str();
  value["source_artifact_hash"] = reference.source_artifact_hash.str();
  value["locator"] = to_json_value(reference.locator).get();
  return JsonValue(std::move(value));
}

}  // namespace vellumry::domain::contracts

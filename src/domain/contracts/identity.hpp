// The seven identifier types of the domain, and the millisecond timestamp. Each identifier wraps
// one owned text; the types are distinct and never convert into one another.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vellumry::domain::contracts {

template <typename Tag>
class Identifier {
 public:
  Identifier() = default;
  explicit Identifier(std::string text) : text_(std::move(text)) {}
  explicit Identifier(std::string_view text) : text_(text) {}
  explicit Identifier(const char* text) : text_(text) {}

  const std::string& as_str() const { return text_; }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::string text_;
};

struct SessionIdTag {};
struct MessageIdTag {};
struct SessionObservationIdTag {};
struct SourceArtifactIdTag {};
struct SourceLocationIdTag {};
struct AttachmentIdTag {};
struct ProcessingRunIdTag {};

using SessionId = Identifier<SessionIdTag>;
using MessageId = Identifier<MessageIdTag>;
using SessionObservationId = Identifier<SessionObservationIdTag>;
using SourceArtifactId = Identifier<SourceArtifactIdTag>;
using SourceLocationId = Identifier<SourceLocationIdTag>;
using AttachmentId = Identifier<AttachmentIdTag>;
using ProcessingRunId = Identifier<ProcessingRunIdTag>;

// Milliseconds since 1970-01-01T00:00:00Z.
using TimestampMillis = std::uint64_t;

// The system clock in milliseconds: 0 before the epoch, saturating at 2^64-1.
TimestampMillis now_millis();

}  // namespace vellumry::domain::contracts

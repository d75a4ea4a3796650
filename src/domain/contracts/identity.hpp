// The seven identifier types of the domain, and the millisecond timestamp. Each identifier wraps
// one immutable text; the types are distinct and never convert into one another.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vellumry::domain::contracts {

// An immutable text whose copies share one allocation. Every message of a session repeats the
// same observation id, artifact id and artifact hash in its evidence; shared, a million
// messages carry them for the price of one.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT: a text is a shared text
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string(text)) {}       // NOLINT

  const std::string& str() const { return text_ ? *text_ : empty_text(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.str().compare(b.str()) <=> 0;
  }

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

template <typename Tag>
class Identifier {
 public:
  Identifier() = default;
  explicit Identifier(std::string text) : text_(std::move(text)) {}
  explicit Identifier(std::string_view text) : text_(text) {}
  explicit Identifier(const char* text) : text_(text) {}
  // Shares the text's allocation.
  explicit Identifier(SharedText text) : text_(std::move(text)) {}

  const std::string& as_str() const { return text_.str(); }
  const SharedText& shared_text() const { return text_; }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) {
    return a.text_ <=> b.text_;
  }

 private:
  SharedText text_;  // copies share it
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

// The strict reader of the release feed's body and the version decision.
#include <array>
#include <exception>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/adapter_runtime/semver.hpp"
#include "infrastructure/updater/release_feed.hpp"

namespace vellumry::infrastructure::updater {

namespace {

enum class Field { Version, Notes, NotesZh, PubDate, Unknown };

Field field_of(std::string_view key) {
  if (key == "version") return Field::Version;
  if (key == "notes") return Field::Notes;
  if (key == "notes_zh") return Field::NotesZh;
  if (key == "pub_date") return Field::PubDate;
  return Field::Unknown;
}

// SAX events of nlohmann's parser, whose own loop is iterative, so skipping a deeply nested
// unknown value cannot exhaust the stack. Only the record's own level (depth 1) is looked at.
class LatestReleaseSax {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar_other(); }
  bool number_integer(json::number_integer_t) { return scalar_other(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar_other(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar_other(); }
  bool string(json::string_t& text) { return scalar(&text); }
  bool binary(json::binary_t&) { return scalar_other(); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    const Field field = field_of(name);
    if (field == Field::Unknown) {
      // Unknown keys are skipped, but a repeated one still makes the object ambiguous.
      if (!unknown_keys_.insert(name).second) return fail();
    } else {
      auto& seen = seen_[static_cast<std::size_t>(field)];
      if (seen) return fail();
      seen = true;
    }
    current_ = field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail();
  }

  std::optional<LatestReleaseResponse> result() && {
    if (invalid_ || !finished_) return std::nullopt;
    if (top_is_object_) {
      if (!seen_[static_cast<std::size_t>(Field::Version)]) return std::nullopt;
    } else if (elements_ != 4) {
      return std::nullopt;
    }
    return std::move(record_);
  }

 private:
  bool fail() {
    invalid_ = true;
    return false;
  }

  bool open(bool is_object) {
    if (depth_ == 0) {
      top_is_object_ = is_object;
    } else if (depth_ == 1 && !value_slot_accepts_container()) {
      return fail();
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0) finished_ = true;
    return true;
  }

  // A nested container may stand only where an unknown key's value is skipped.
  bool value_slot_accepts_container() const { return top_is_object_ && current_ == Field::Unknown; }

  bool scalar_other() {
    if (depth_ == 0) return fail();
    if (depth_ > 1) return true;
    if (top_is_object_) return current_ == Field::Unknown ? true : fail();
    return fail();
  }

  // A string (text non-null) or null at the record's level.
  bool scalar(json::string_t* text) {
    if (depth_ == 0) return fail();
    if (depth_ > 1) return true;
    Field field = current_;
    if (!top_is_object_) {
      static constexpr std::array<Field, 4> kOrder = {Field::Version, Field::Notes, Field::NotesZh,
                                                      Field::PubDate};
      if (elements_ >= kOrder.size()) return fail();
      field = kOrder[elements_++];
    }
    switch (field) {
      case Field::Version:
        if (text == nullptr) return fail();
        record_.version = std::move(*text);
        return true;
      case Field::Notes: return assign(record_.notes, text);
      case Field::NotesZh: return assign(record_.notes_zh, text);
      case Field::PubDate: return assign(record_.pub_date, text);
      case Field::Unknown: return true;
    }
    return true;
  }

  static bool assign(std::optional<std::string>& slot, json::string_t* text) {
    if (text == nullptr) {
      slot.reset();
    } else {
      slot = std::move(*text);
    }
    return true;
  }

  LatestReleaseResponse record_;
  std::array<bool, 4> seen_{};
  std::set<std::string> unknown_keys_;
  Field current_ = Field::Unknown;
  int depth_ = 0;
  std::size_t elements_ = 0;
  bool top_is_object_ = true;
  bool finished_ = false;
  bool invalid_ = false;
};

}  // namespace

std::optional<LatestReleaseResponse> parse_latest_release_response(std::string_view body) {
  // nlohmann skips a leading UTF-8 byte-order mark; only JSON white space may stand before the
  // value here.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  LatestReleaseSax sax;
  try {
    // Strict: nothing but JSON whitespace may follow the one value.
    if (!nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(sax).result();
}

std::string_view normalize_version_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of("vV");
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::optional<UpdateInfo> newer_release(std::string_view current_version,
                                        const LatestReleaseResponse& latest) {
  namespace semver = adapter_runtime;
  const auto running = semver::parse_semantic_version(normalize_version_text(current_version));
  const auto offered = semver::parse_semantic_version(normalize_version_text(latest.version));
  if (!running || !offered) return std::nullopt;
  // Precedence alone (SemVer 2.0.0 section 10): a build of the running version, 0.8.0+build.7
  // while 0.8.0 runs, is the same release and no update.
  if (semver::compare_precedence(*offered, *running) != std::strong_ordering::greater) {
    return std::nullopt;
  }
  return UpdateInfo{latest.version, latest.notes, latest.notes_zh, latest.pub_date, std::nullopt};
}

}  // namespace vellumry::infrastructure::updater

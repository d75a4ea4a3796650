/*
 * Parses semantic version text and orders the results. The parser cuts the text into core,
 * pre-release and build parts first and then checks each part on its own, giving up at the first
 * part that does not fit. Comparison works in layers: single identifiers, then identifier lists,
 * then precedence, then the total order that adds build metadata. Numeric identifiers stay text
 * throughout, so their length is not bounded by an integer type, while the three core numbers must
 * fit 64 bits.
 */
#include "infrastructure/adapter_runtime/semver.hpp"

#include <algorithm>
#include <limits>

namespace vellumry::infrastructure::adapter_runtime {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// True for an empty text as well, so callers rule that out themselves where it matters.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// A version-core number: "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !all_digits(text)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a further 5 gives
    // exactly 2^64-1 and passes; a further 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at "." into non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers may
// not carry leading zeros (build identifiers may).
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view identifier =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test also catches leading, doubled and trailing dots: "a." leaves start at the end
    // of the text, and the last identifier comes out empty.
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return std::nullopt;
    }
    // "0" passes and "01" fails, while "01a" passes because it is not purely numeric.
    if (pre_release && identifier.size() > 1 && identifier.front() == '0' && all_digits(identifier)) {
      return std::nullopt;
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return identifiers;
}

// Numeric texts of any length compared by value: leading zeros stripped, then the longer is
// larger, then digit by digit. Identifiers can exceed 64 bits, so no conversion is made.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view text) {
    const std::size_t first = text.find_first_not_of('0');
    // A text of zeros only becomes empty, so "0" and "000" have the same value and rank below
    // every other number.
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  // With equal lengths and no leading zeros, text order is numeric order.
  return sa.compare(sb) <=> 0;
}

// Orders two identifiers so that `equal` comes back only for identical text, which the total order
// in compare_versions relies on.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    if (const auto order = compare_numeric(a, b); order != 0) return order;
    // Equal in value yet different in text ("01" and "1", build metadata only).
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Same value and same length mean the same number of leading zeros, hence the same text.
    return std::strong_ordering::equal;
  }
  // A purely numeric identifier ranks below one with a letter or hyphen, whatever its size: "99"
  // is below "a".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t index = 0; index < common; ++index) {
    if (const auto order = compare_identifier(a[index], b[index]); order != 0) return order;
  }
  // All shared positions are equal here, so the list with more identifiers is larger: "alpha" is
  // below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  const auto append = [&text](char lead, const std::vector<std::string>& identifiers) {
    for (std::size_t index = 0; index < identifiers.size(); ++index) {
      // The lead character goes before the first identifier only, so an empty list adds nothing,
      // not even the sign.
      text.push_back(index == 0 ? lead : '.');
      text += identifiers[index];
    }
  };
  append('-', pre_release);
  append('+', build);
  return text;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // Build metadata starts at the first "+"; a pre-release starts at the first "-" before it
  // (hyphens are legal inside both, so the order of these searches matters).
  std::string_view rest = text;
  // The optional keeps "no plus sign" apart from "nothing after the plus sign": "1.0.0" is valid,
  // "1.0.0+" reaches parse_identifiers with an empty text and is refused. The pre-release works
  // the same way.
  std::optional<std::string_view> build_text;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  std::optional<std::string_view> pre_release_text;
  // In "1.0.0-rc-1+b-2" the build "b-2" is already cut off, so this finds the hyphen after the
  // core and leaves "rc-1" whole.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_release_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }

  SemanticVersion version;
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  std::size_t start = 0;
  for (std::size_t index = 0; index < 3; ++index) {
    const std::size_t dot = index < 2 ? rest.find('.', start) : rest.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto number = parse_number(rest.substr(start, dot - start));
    if (!number) return std::nullopt;
    *numbers[index] = *number;
    start = dot + 1;
  }

  if (pre_release_text) {
    auto identifiers = parse_identifiers(*pre_release_text, true);
    if (!identifiers) return std::nullopt;
    version.pre_release = std::move(*identifiers);
  }
  if (build_text) {
    auto identifiers = parse_identifiers(*build_text, false);
    if (!identifiers) return std::nullopt;
    version.build = std::move(*identifiers);
  }
  return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // Needed before the list comparison, which would put the empty list lowest and so rank 1.0.0
  // below 1.0.0-rc.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifier_lists(a.pre_release, b.pre_release);
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto order = compare_precedence(a, b); order != 0) return order;
  // The direction is the reverse of the pre-release rule: 1.0.0 is below 1.0.0+a.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace vellumry::infrastructure::adapter_runtime

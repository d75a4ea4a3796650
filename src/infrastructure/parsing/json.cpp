#include "infrastructure/parsing/json.hpp"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/contracts/json_surrogates.hpp"
#include "infrastructure/parsing/opened_file.hpp"
#include "infrastructure/parsing/parsing_error.hpp"

namespace vellumry::infrastructure::parsing {

namespace dom = simdjson::dom;

namespace {

// The parser refuses 128 or more nested containers by itself (its own depth stack is iterative),
// so no foreign input can exhaust the call stack anywhere downstream.
constexpr std::size_t kParserMaxDepth = 127;
// First read size; the buffer grows only as far as the longest line needs (bounded by the line
// limit), never with the file.
constexpr std::size_t kInitialBufferBytes = 64 * 1024;

static_assert(sizeof(dom::element) <= sizeof(JsonView::Storage));
static_assert(sizeof(dom::array::iterator) <= sizeof(JsonView::Storage));
static_assert(sizeof(dom::object::iterator) <= sizeof(JsonView::Storage));
static_assert(std::is_trivially_copyable_v<dom::element>);
static_assert(std::is_trivially_copyable_v<dom::array::iterator>);
static_assert(std::is_trivially_copyable_v<dom::object::iterator>);

template <typename T>
JsonView::Storage store(const T& value) {
  JsonView::Storage storage{};
  std::memcpy(storage.bytes, &value, sizeof(T));
  return storage;
}

template <typename T>
T load(const JsonView::Storage& storage) {
  T value;
  std::memcpy(static_cast<void*>(&value), storage.bytes, sizeof(T));
  return value;
}

dom::element element_of(const JsonView& view) { return load<dom::element>(view.storage()); }

JsonView view_of(dom::element element) { return JsonView(store(element)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

bool is_json_lines_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::unique_ptr<dom::parser> make_parser() {
  auto parser = std::make_unique<dom::parser>();
  if (parser->allocate(kInitialBufferBytes, kParserMaxDepth) != simdjson::SUCCESS) return nullptr;
  return parser;
}

// Depth of the root value straight from the parser's tape, a flat array of the document's
// values in order: one linear pass, no stack at all.
bool root_depth_within(const dom::document& document, std::uint64_t limit) {
  const std::uint64_t* tape = document.tape.get();
  const std::size_t end = static_cast<std::size_t>(tape[0] & 0x00FFFFFFFFFFFFFFULL);
  std::uint64_t open = 0;
  for (std::size_t i = 1; i < end; ++i) {
    const char type = static_cast<char>(tape[i] >> 56);
    switch (type) {
      case '{':
      case '[':
        if (open + 1 > limit) return false;
        ++open;
        break;
      case '}':
      case ']':
        --open;
        break;
      case 'l':
      case 'u':
      case 'd':
        if (open + 1 > limit) return false;
        ++i;  // the number's payload word
        break;
      default:
        if (open + 1 > limit) return false;
        break;
    }
  }
  return true;
}

bool is_number_token_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The parser refuses integers beyond 64 bits, which are valid JSON (a JavaScript writer prints
// numbers below 1e21 with all their digits). Such a text is parsed again from a copy in which
// every integer outside strings carries a ".0": it then reads as the nearest double, as it would
// for the tool that wrote it. Only texts that failed on a number pay for the copy.
std::string with_integers_as_doubles(std::string_view text) {
  std::string copy;
  copy.reserve(text.size() + text.size() / 8 + 2);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      copy.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        copy.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      in_string = c != '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      copy.push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      bool integral = true;
      while (end < text.size() && is_number_token_byte(text[end])) {
        integral = integral && text[end] != '.' && text[end] != 'e' && text[end] != 'E';
        ++end;
      }
      copy.append(text.substr(i, end - i));
      if (integral) copy.append(".0");
      i = end;
      continue;
    }
    copy.push_back(c);
    ++i;
  }
  return copy;
}

// Parses `text` (followed by the parser's padding when `padded`) as exactly one value. A text
// refused for a very large integer or a lone surrogate escape is parsed again from a repaired
// copy in `fallback`; each repair runs at most once, and only when the parser asked for it, so
// other texts pay nothing and keep their integers.
simdjson::simdjson_result<dom::element> parse_one(dom::parser& parser, std::string_view text,
                                                  bool padded, std::string& fallback) {
  auto parsed = parser.parse(text.data(), text.size(), !padded);
  bool numbers_repaired = false;
  bool surrogates_repaired = false;
  for (;;) {
    if (parsed.error() == simdjson::NUMBER_ERROR && !numbers_repaired) {
      numbers_repaired = true;
      fallback = with_integers_as_doubles(text);
    } else if (parsed.error() == simdjson::STRING_ERROR && !surrogates_repaired) {
      surrogates_repaired = true;
      // Claude Code writes a lone surrogate escape when it cuts a string between the halves of a pair.
      fallback = domain::contracts::with_lone_surrogates_replaced(text);
    } else {
      return parsed;
    }
    text = fallback;
    parsed = parser.parse(fallback.data(), fallback.size(), true);
  }
}

// Reads a file line by line through one buffer that is refilled in place. Lines are handed out
// as spans into the buffer, followed by at least simdjson's padding of readable bytes, so they
// are parsed where they lie, without a copy.
class LineReader {
 public:
  enum class Status { Line, End, TooLong, Failed };

  LineReader(int fd, std::uint64_t line_limit, std::uint64_t source_limit)
      : fd_(fd), line_limit_(line_limit), source_limit_(source_limit) {
    capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(kInitialBufferBytes, line_limit_));
    capacity_ = std::max<std::size_t>(capacity_, 1);
    buffer_ = std::make_unique<char[]>(capacity_ + simdjson::SIMDJSON_PADDING);
  }

  // On Line: [line_begin(), line_begin() + line_size()) holds the line, line feed included.
  Status next() {
    for (;;) {
      const std::size_t pending = end_ - begin_;
      if (scanned_ < end_) {
        const void* newline = std::memchr(buffer_.get() + scanned_, '\n', end_ - scanned_);
        if (newline != nullptr) {
          const std::size_t stop = static_cast<const char*>(newline) - buffer_.get() + 1;
          return take(stop);
        }
        scanned_ = end_;
      }
      // A line as long as the limit allows plus one more byte cannot end well.
      if (pending >= line_limit_) return Status::TooLong;
      if (at_end_) {
        if (pending == 0) return Status::End;
        return take(end_);
      }
      if (!refill()) return Status::Failed;
    }
  }

  const char* line_begin() const { return buffer_.get() + line_begin_; }
  std::size_t line_size() const { return line_size_; }
  bool line_terminated() const { return line_size_ > 0 && line_begin()[line_size_ - 1] == '\n'; }
  const StructuredError& error() const { return error_; }

 private:
  Status take(std::size_t stop) {
    line_begin_ = begin_;
    line_size_ = stop - begin_;
    begin_ = stop;
    scanned_ = std::max(scanned_, begin_);
    // More bytes than `max_line_bytes`, line feed included.
    if (line_size_ >= line_limit_) return Status::TooLong;
    return Status::Line;
  }

  bool refill() {
    if (begin_ > 0) {
      const std::size_t pending = end_ - begin_;
      std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
      scanned_ -= begin_;
      end_ = pending;
      begin_ = 0;
    }
    if (end_ == capacity_) grow();
    for (;;) {
      const ssize_t count = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
      if (count < 0) {
        if (errno == EINTR) continue;
        error_ = io_parsing_error("source_read", errno);
        return false;
      }
      if (count == 0) {
        at_end_ = true;
        return true;
      }
      total_ = saturating_add(total_, static_cast<std::uint64_t>(count));
      if (total_ > source_limit_) {
        error_ = parsing_error(ParsingFailure::SourceSizeLimit);
        return false;
      }
      end_ += static_cast<std::size_t>(count);
      return true;
    }
  }

  // Doubles the buffer, never past the line limit: memory follows the longest line.
  void grow() {
    const std::uint64_t wanted = std::min<std::uint64_t>(
        std::max<std::uint64_t>(static_cast<std::uint64_t>(capacity_) * 2, capacity_ + 1), line_limit_);
    const std::size_t capacity = static_cast<std::size_t>(wanted);
    auto buffer = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    std::memcpy(buffer.get(), buffer_.get(), end_);
    buffer_ = std::move(buffer);
    capacity_ = capacity;
  }

  int fd_;
  std::uint64_t line_limit_;  // max_line_bytes + 1, saturating
  std::uint64_t source_limit_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // first byte not yet handed out
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes before this hold no line feed after begin_
  std::size_t line_begin_ = 0;
  std::size_t line_size_ = 0;
  std::uint64_t total_ = 0;
  bool at_end_ = false;
  StructuredError error_;
};

Result<JsonLinesSummary> read_json_lines(const std::filesystem::path& path,
                                         const ParsingLimits& limits,
                                         const JsonLineVisitorUntil& visitor) {
  auto opened = detail::open_inspected_regular_file(path, limits.max_source_bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));

  JsonLinesSummary summary;
  summary.snapshot = FileSnapshot::from_metadata(opened->metadata);
  auto parser = make_parser();
  if (!parser) return std::unexpected(json_syntax_error());

  LineReader reader(opened->fd.get(), saturating_add(limits.max_line_bytes, 1),
                    limits.max_source_bytes);
  std::uint64_t line_number = 0;
  std::string fallback;  // a line's copy, only for the rare line with a very large integer
  for (;;) {
    const LineReader::Status status = reader.next();
    if (status == LineReader::Status::End) break;
    if (status == LineReader::Status::Failed) return std::unexpected(reader.error());
    line_number = saturating_add(line_number, 1);
    if (status == LineReader::Status::TooLong) {
      return std::unexpected(parsing_error(ParsingFailure::JsonlLineSizeLimit));
    }

    const char* first = reader.line_begin();
    const char* last = first + reader.line_size();
    while (first < last && is_json_lines_space(*first)) ++first;
    while (last > first && is_json_lines_space(last[-1])) --last;
    if (first == last) {
      summary.blank_lines = saturating_add(summary.blank_lines, 1);
      continue;
    }
    if (summary.records == limits.max_records) {
      return std::unexpected(parsing_error(ParsingFailure::JsonlRecordCountLimit));
    }

    // The bytes after the line stay readable for the parser's padding.
    auto parsed = parse_one(*parser, std::string_view(first, static_cast<std::size_t>(last - first)),
                            true, fallback);
    if (parsed.error() != simdjson::SUCCESS) {
      // Only the last line can lack its line feed; one that does not parse is a record the
      // agent is still writing. It is left for a later read, which will find it whole. Nesting
      // past the parser's bound is refused all the same: more bytes cannot make it shallower.
      if (!reader.line_terminated() && parsed.error() != simdjson::DEPTH_ERROR) {
        summary.unterminated_last_line = true;
        break;
      }
      return std::unexpected(json_syntax_error());
    }
    if (!root_depth_within(parser->doc, limits.max_json_depth)) {
      return std::unexpected(parsing_error(ParsingFailure::JsonDepthLimit));
    }
    const VisitControl control = visitor(line_number, view_of(parsed.value_unsafe()));
    summary.records = saturating_add(summary.records, 1);
    if (control == VisitControl::Stop) break;
  }

  auto closing = detail::stat_open_file(opened->fd.get());
  if (!closing) return std::unexpected(std::move(closing.error()));
  if (FileSnapshot::from_metadata(*closing) != summary.snapshot) {
    return std::unexpected(parsing_error(ParsingFailure::SourceChangedDuringRead));
  }
  return summary;
}

// Builds the generic value with an explicit stack of containers under construction.
nlohmann::json to_nlohmann(dom::element root) {
  struct Frame {
    nlohmann::json* target;
    bool is_array;
    dom::array::iterator array_at, array_end;
    dom::object::iterator object_at, object_end;
  };
  auto scalar = [](dom::element element) -> nlohmann::json {
    switch (element.type()) {
      case dom::element_type::NULL_VALUE:
        return nullptr;
      case dom::element_type::BOOL:
        return element.get_bool().value_unsafe();
      case dom::element_type::INT64:
        return element.get_int64().value_unsafe();
      case dom::element_type::UINT64:
        return element.get_uint64().value_unsafe();
      case dom::element_type::DOUBLE:
        return element.get_double().value_unsafe();
      case dom::element_type::STRING:
        return std::string(element.get_string().value_unsafe());
      case dom::element_type::ARRAY:
        return nlohmann::json::array();
      case dom::element_type::OBJECT:
        return nlohmann::json::object();
    }
    return nullptr;
  };
  auto open_frame = [](nlohmann::json* target, dom::element element) {
    Frame frame{target, element.type() == dom::element_type::ARRAY, {}, {}, {}, {}};
    if (frame.is_array) {
      dom::array array = element.get_array().value_unsafe();
      frame.array_at = array.begin();
      frame.array_end = array.end();
    } else {
      dom::object object = element.get_object().value_unsafe();
      frame.object_at = object.begin();
      frame.object_end = object.end();
    }
    return frame;
  };
  auto is_container = [](dom::element element) {
    return element.type() == dom::element_type::ARRAY || element.type() == dom::element_type::OBJECT;
  };

  nlohmann::json result = scalar(root);
  if (!is_container(root)) return result;
  std::vector<Frame> stack;
  stack.push_back(open_frame(&result, root));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    dom::element child;
    nlohmann::json* slot = nullptr;
    if (frame.is_array) {
      if (frame.array_at == frame.array_end) {
        stack.pop_back();
        continue;
      }
      child = *frame.array_at;
      ++frame.array_at;
      frame.target->push_back(scalar(child));
      slot = &frame.target->back();
    } else {
      if (frame.object_at == frame.object_end) {
        stack.pop_back();
        continue;
      }
      const std::string key(frame.object_at.key());
      child = frame.object_at.value();
      ++frame.object_at;
      slot = &((*frame.target)[key] = scalar(child));
    }
    if (is_container(child)) stack.push_back(open_frame(slot, child));
  }
  return result;
}

// Appends a string exactly as the generic value's dump() writes it. The parser checked the UTF-8;
// only quotes, backslashes and control characters are written otherwise than they stand.
void append_compact_string(std::string& out, std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (!plain) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Appends a scalar exactly as the generic value's dump() writes it.
void append_compact_scalar(std::string& out, dom::element element) {
  switch (element.type()) {
    case dom::element_type::NULL_VALUE:
      out += "null";
      return;
    case dom::element_type::BOOL:
      out += element.get_bool().value_unsafe() ? "true" : "false";
      return;
    case dom::element_type::INT64:
      out += std::to_string(element.get_int64().value_unsafe());
      return;
    case dom::element_type::UINT64:
      out += std::to_string(element.get_uint64().value_unsafe());
      return;
    case dom::element_type::DOUBLE:
      out += nlohmann::json(element.get_double().value_unsafe()).dump();
      return;
    case dom::element_type::STRING:
      append_compact_string(out, element.get_string().value_unsafe());
      return;
    case dom::element_type::ARRAY:
    case dom::element_type::OBJECT:
      return;
  }
}

// The compact text that the generic value of `root` dumps (keys ascending by byte, of repeated
// keys the last), written straight from the parsed line with an explicit stack, so a value
// costs about its own bytes however many nodes it has.
std::string compact_text(dom::element root) {
  struct Frame {
    bool is_array;
    dom::array::iterator array_at, array_end;
    std::vector<std::pair<std::string_view, dom::element>> members;  // sorted, unique
    std::size_t next = 0;
    bool first = true;
  };
  auto open_frame = [](dom::element element) {
    Frame frame{element.type() == dom::element_type::ARRAY, {}, {}, {}, 0, true};
    if (frame.is_array) {
      dom::array array = element.get_array().value_unsafe();
      frame.array_at = array.begin();
      frame.array_end = array.end();
    } else {
      // Members with their source position: of equal keys, the last one wins.
      std::vector<std::tuple<std::string_view, std::size_t, dom::element>> members;
      const dom::object object = element.get_object().value_unsafe();
      for (dom::key_value_pair member : object) members.emplace_back(member.key, members.size(), member.value);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
      });
      frame.members.reserve(members.size());
      for (const auto& [key, position, value] : members) {
        if (!frame.members.empty() && frame.members.back().first == key) {
          frame.members.back().second = value;
        } else {
          frame.members.emplace_back(key, value);
        }
      }
    }
    return frame;
  };
  auto is_container = [](dom::element element) {
    return element.type() == dom::element_type::ARRAY || element.type() == dom::element_type::OBJECT;
  };

  std::string out;
  if (!is_container(root)) {
    append_compact_scalar(out, root);
    return out;
  }
  std::vector<Frame> stack;
  out += root.type() == dom::element_type::ARRAY ? '[' : '{';
  stack.push_back(open_frame(root));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    dom::element child;
    if (frame.is_array) {
      if (frame.array_at == frame.array_end) {
        out += ']';
        stack.pop_back();
        continue;
      }
      child = *frame.array_at;
      ++frame.array_at;
      if (!frame.first) out += ',';
    } else {
      if (frame.next == frame.members.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      const auto& [key, value] = frame.members[frame.next++];
      if (!frame.first) out += ',';
      append_compact_string(out, key);
      out += ':';
      child = value;
    }
    frame.first = false;
    if (is_container(child)) {
      out += child.type() == dom::element_type::ARRAY ? '[' : '{';
      stack.push_back(open_frame(child));  // `frame` is not used past this point
    } else {
      append_compact_scalar(out, child);
    }
  }
  return out;
}

}  // namespace

JsonKind JsonView::kind() const noexcept {
  if (!present_) return JsonKind::Absent;
  switch (element_of(*this).type()) {
    case dom::element_type::NULL_VALUE:
      return JsonKind::Null;
    case dom::element_type::BOOL:
      return JsonKind::Bool;
    case dom::element_type::INT64:
      return JsonKind::Int64;
    case dom::element_type::UINT64:
      return JsonKind::Uint64;
    case dom::element_type::DOUBLE:
      return JsonKind::Double;
    case dom::element_type::STRING:
      return JsonKind::String;
    case dom::element_type::ARRAY:
      return JsonKind::Array;
    case dom::element_type::OBJECT:
      return JsonKind::Object;
  }
  return JsonKind::Absent;
}

bool JsonView::is_number() const noexcept {
  const JsonKind k = kind();
  return k == JsonKind::Int64 || k == JsonKind::Uint64 || k == JsonKind::Double;
}

std::optional<std::string_view> JsonView::string() const noexcept {
  if (!present_) return std::nullopt;
  auto value = element_of(*this).get_string();
  if (value.error() != simdjson::SUCCESS) return std::nullopt;
  return value.value_unsafe();
}

std::optional<bool> JsonView::boolean() const noexcept {
  if (!present_) return std::nullopt;
  auto value = element_of(*this).get_bool();
  if (value.error() != simdjson::SUCCESS) return std::nullopt;
  return value.value_unsafe();
}

std::optional<std::int64_t> JsonView::int64() const noexcept {
  const JsonKind k = kind();
  if (k != JsonKind::Int64 && k != JsonKind::Uint64) return std::nullopt;
  auto value = element_of(*this).get_int64();
  if (value.error() != simdjson::SUCCESS) return std::nullopt;
  return value.value_unsafe();
}

std::optional<std::uint64_t> JsonView::uint64() const noexcept {
  const JsonKind k = kind();
  if (k != JsonKind::Int64 && k != JsonKind::Uint64) return std::nullopt;
  auto value = element_of(*this).get_uint64();
  if (value.error() != simdjson::SUCCESS) return std::nullopt;
  return value.value_unsafe();
}

std::optional<double> JsonView::number() const noexcept {
  if (!is_number()) return std::nullopt;
  auto value = element_of(*this).get_double();
  if (value.error() != simdjson::SUCCESS) return std::nullopt;
  return value.value_unsafe();
}

JsonView JsonView::operator[](std::string_view key) const noexcept {
  if (!is_object()) return {};
  auto member = element_of(*this).get_object().value_unsafe().at_key(key);
  if (member.error() != simdjson::SUCCESS) return {};
  return view_of(member.value_unsafe());
}

JsonView JsonView::at(std::size_t index) const noexcept {
  if (!is_array()) return {};
  auto element = element_of(*this).get_array().value_unsafe().at(index);
  if (element.error() != simdjson::SUCCESS) return {};
  return view_of(element.value_unsafe());
}

std::size_t JsonView::size() const noexcept {
  switch (kind()) {
    case JsonKind::Array:
      return element_of(*this).get_array().value_unsafe().size();
    case JsonKind::Object:
      return element_of(*this).get_object().value_unsafe().size();
    default:
      return 0;
  }
}

JsonArrayRange JsonView::elements() const noexcept {
  JsonArrayRange range{};
  if (!is_array()) return range;
  dom::array array = element_of(*this).get_array().value_unsafe();
  range.begin_.state = store(array.begin());
  range.end_.state = store(array.end());
  return range;
}

JsonObjectRange JsonView::members() const noexcept {
  JsonObjectRange range{};
  if (!is_object()) return range;
  dom::object object = element_of(*this).get_object().value_unsafe();
  range.begin_.state = store(object.begin());
  range.end_.state = store(object.end());
  return range;
}

JsonValue JsonView::to_json_value() const {
  if (!present_) return JsonValue();
  const dom::element element = element_of(*this);
  // Containers are kept as text: their generic form can cost many times their bytes.
  if (element.type() == dom::element_type::ARRAY || element.type() == dom::element_type::OBJECT) {
    return JsonValue::from_compact_text(compact_text(element));
  }
  return JsonValue(to_nlohmann(element));
}

std::string JsonView::to_json_text() const {
  if (!present_) return {};
  return simdjson::minify(element_of(*this));
}

JsonView JsonArrayRange::iterator::operator*() const noexcept {
  return view_of(*load<dom::array::iterator>(state));
}

JsonArrayRange::iterator& JsonArrayRange::iterator::operator++() noexcept {
  auto at = load<dom::array::iterator>(state);
  ++at;
  state = store(at);
  return *this;
}

bool JsonArrayRange::iterator::operator==(const iterator& other) const noexcept {
  return load<dom::array::iterator>(state) == load<dom::array::iterator>(other.state);
}

JsonMember JsonObjectRange::iterator::operator*() const noexcept {
  auto at = load<dom::object::iterator>(state);
  return JsonMember{at.key(), view_of(at.value())};
}

JsonObjectRange::iterator& JsonObjectRange::iterator::operator++() noexcept {
  auto at = load<dom::object::iterator>(state);
  ++at;
  state = store(at);
  return *this;
}

bool JsonObjectRange::iterator::operator==(const iterator& other) const noexcept {
  return load<dom::object::iterator>(state) == load<dom::object::iterator>(other.state);
}

Result<JsonLinesSummary> visit_json_lines(const std::filesystem::path& path,
                                          const ParsingLimits& limits,
                                          const JsonLineVisitor& visitor) {
  return read_json_lines(path, limits, [&visitor](std::uint64_t line, const JsonView& value) {
    visitor(line, value);
    return VisitControl::Continue;
  });
}

Result<JsonLinesSummary> visit_json_lines_until(const std::filesystem::path& path,
                                                const ParsingLimits& limits,
                                                const JsonLineVisitorUntil& visitor) {
  return read_json_lines(path, limits, visitor);
}

Result<void> ensure_json_depth(const JsonView& value, std::uint64_t limit) {
  if (!value) return {};
  std::vector<std::pair<JsonView, std::uint64_t>> stack;
  stack.emplace_back(value, 1);
  while (!stack.empty()) {
    auto [current, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return std::unexpected(parsing_error(ParsingFailure::JsonDepthLimit));
    const std::uint64_t child_depth = saturating_add(depth, 1);
    if (current.is_array()) {
      for (JsonView element : current.elements()) stack.emplace_back(element, child_depth);
    } else if (current.is_object()) {
      for (JsonMember member : current.members()) stack.emplace_back(member.value, child_depth);
    }
  }
  return {};
}

Result<void> ensure_json_depth(const JsonValue& value, std::uint64_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::uint64_t>> stack;
  stack.emplace_back(&value.get(), 1);
  while (!stack.empty()) {
    auto [current, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return std::unexpected(parsing_error(ParsingFailure::JsonDepthLimit));
    if (current->is_structured()) {
      for (const auto& child : *current) stack.emplace_back(&child, saturating_add(depth, 1));
    }
  }
  return {};
}

Result<JsonValue> parse_foreign_json(std::string_view text) {
  // An empty text is no JSON value; an empty view may hold a null pointer, which the parser's
  // padded copy must not be handed.
  if (text.empty()) return std::unexpected(json_syntax_error());
  auto parser = make_parser();
  if (!parser) return std::unexpected(json_syntax_error());
  std::string fallback;
  auto parsed = parse_one(*parser, text, false, fallback);
  if (parsed.error() != simdjson::SUCCESS) return std::unexpected(json_syntax_error());
  return JsonValue(to_nlohmann(parsed.value_unsafe()));
}

}  // namespace vellumry::infrastructure::parsing

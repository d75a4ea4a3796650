// The JSON-lines reader and the foreign-JSON parser: every accepted record is walked through the
// view (lookups, iteration, depth, copies), and a record's compact text must parse back to the
// same generic value.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_input_file.hpp"
#include "infrastructure/parsing/json.hpp"

namespace parsing = vellumry::infrastructure::parsing;

namespace {

void walk(const parsing::JsonView& value) {
  (void)value.kind();
  (void)value.string();
  (void)value.int64();
  (void)value.uint64();
  (void)value.number();
  (void)value["type"].string();
  (void)value.at(0).boolean();
  std::size_t members = 0;
  for (const parsing::JsonMember member : value.members()) {
    (void)member.key.size();
    ++members;
  }
  if (value.is_object() && members != value.size()) std::abort();
  (void)parsing::ensure_json_depth(value, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vellumry::fuzz::InputFile input("input.jsonl");
  const auto& path = input.write(data, size);
  parsing::ParsingLimits limits;
  limits.max_line_bytes = 64 * 1024;
  limits.max_records = 2000;
  limits.max_json_depth = 16;
  (void)parsing::visit_json_lines(path, limits, [](std::uint64_t, const parsing::JsonView& record) {
    walk(record);
    const vellumry::domain::contracts::JsonValue copy = record.to_json_value();
    auto again = parsing::parse_foreign_json(record.to_json_text());
    if (!again) std::abort();  // compact text of an accepted record is JSON
    if (!(again->get() == copy.get())) std::abort();
    (void)copy.dump();
  });
  (void)parsing::visit_json_lines_until(path, limits, [](std::uint64_t line, const parsing::JsonView&) {
    return line > 3 ? parsing::VisitControl::Stop : parsing::VisitControl::Continue;
  });
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = parsing::parse_foreign_json(text)) {
    (void)parsing::ensure_json_depth(*value, 64);
    (void)value->dump();
  }
  return 0;
}

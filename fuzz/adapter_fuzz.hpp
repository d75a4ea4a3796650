// One adapter's per-file parse over the fuzz input, written where the adapter expects its file.
// Whatever the parse answers, its records must write their JSON forms (the form the command
// surface sends) as valid JSON.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "domain/contracts/adapter.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/session.hpp"
#include "fuzz_input_file.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::fuzz {

inline domain::contracts::DetectionCandidate candidate(std::string_view adapter_id, std::string_view rule_id) {
  domain::contracts::DetectionCandidate candidate;
  candidate.adapter_id = std::string(adapter_id);
  candidate.adapter_code_version = "1.0.0";
  candidate.rule_id = std::string(rule_id);
  candidate.rule_version = "1.0.0";
  return candidate;
}

// Small limits, so that the fuzzer reaches them with small inputs.
inline infrastructure::parsing::ParsingLimits fuzz_limits() {
  infrastructure::parsing::ParsingLimits limits;
  limits.max_line_bytes = 64 * 1024;
  limits.max_records = 2000;
  limits.max_json_depth = 16;
  return limits;
}

template <typename T>
void require_valid_json(const T& value) {
  const std::string text = domain::contracts::to_json_text(value);
  if (!nlohmann::json::accept(text)) std::abort();
}

// `parse(path)` returns the adapter's Result of a ParsedFile whose output has `session` and
// `observation`.
template <typename Parse>
void fuzz_adapter_parse(InputFile& input, const std::uint8_t* data, std::size_t size, Parse parse) {
  auto parsed = parse(input.write(data, size));
  if (!parsed) {
    require_valid_json(parsed.error());
    return;
  }
  require_valid_json(parsed->output.session);
  require_valid_json(parsed->output.observation);
}

}  // namespace vellumry::fuzz

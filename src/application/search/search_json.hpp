// JSON forms of the search records: `SearchQuery` arrives from the interface and is read
// strictly; `SearchHit` is written only. Limits are applied by the store, not here: the query is
// read exactly as sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "application/search/search_records.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"

namespace vellumry::application::search {

using domain::contracts::JsonReadResult;
using domain::contracts::JsonTextWriter;

// One JSON text holding an object ({"text", "offset", "limit"}, each optional, unknown keys
// skipped, a repeated key refused) or an array of at most three elements in that order. A
// present value must have its type: a string, or an integer from 0 to 2^64-1. The message of a
// refusal follows the usual reader wording ("invalid type: null, expected a string").
JsonReadResult<SearchQuery> search_query_from_json_text(std::string_view text);
// The same over a parsed value (which can no longer hold a repeated key).
JsonReadResult<SearchQuery> search_query_from_json(const domain::contracts::JsonValue& value);

// Keys in field order, every key written, absent values as null.
void write_json(JsonTextWriter& writer, const SearchHit& hit);

}  // namespace vellumry::application::search

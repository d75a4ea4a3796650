// The strict readers of the domain records and of the search query. Whatever a reader accepts
// must write back as JSON that the same reader accepts again as an equal record: a record the
// store saves must always load.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "application/search/search_json.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/evidence.hpp"
#include "domain/contracts/identity_json.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/processing.hpp"
#include "domain/contracts/schema.hpp"

namespace contracts = vellumry::domain::contracts;

namespace {

// `read` is called twice, first on the raw input and then on the text written from its result, so
// it must keep no state between calls. Input that the first read rejects is not a failure.
template <typename Read>
void round_trip(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) return;
  const std::string written = contracts::to_json_text(*first);
  auto second = read(written);
  if (!second) std::abort();
  if (!(*second == *first)) std::abort();
  // Equality alone would miss a difference in the written form that the record's == does not see,
  // so the second writing must match the first byte for byte.
  if (contracts::to_json_text(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the reader and the rest is its text: '0' is 48, and 48 % 10 = 8 selects
  // the observation ids. A one-byte input gives the reader empty text.
  switch (data[0] % 10) {
    case 0: round_trip(text, [](std::string_view t) { return contracts::read_structured_error(t); }); break;
    case 1: round_trip(text, [](std::string_view t) { return contracts::read_evidence_ref(t); }); break;
    case 2: round_trip(text, [](std::string_view t) { return contracts::read_evidence_locator(t); }); break;
    case 3: round_trip(text, [](std::string_view t) { return contracts::read_processing_run(t); }); break;
    case 4: round_trip(text, [](std::string_view t) { return contracts::read_processing_progress(t); }); break;
    case 5: round_trip(text, [](std::string_view t) { return contracts::read_processing_counts(t); }); break;
    case 6: round_trip(text, [](std::string_view t) { return contracts::read_processing_reference(t); }); break;
    case 7: round_trip(text, [](std::string_view t) { return contracts::read_schema_version(t); }); break;
    case 8: round_trip(text, [](std::string_view t) { return contracts::read_observation_ids(t); }); break;
    // Reached only by remainder 9. The result is dropped, so the query is read but not
    // round-tripped.
    default: (void)vellumry::application::search::search_query_from_json_text(text); break;
  }
  return 0;
}

#include "infrastructure/sqlite/repository/processing_run_json.hpp"

#include "domain/contracts/json_pull_reader.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

domain::contracts::Result<std::string> processing_run_to_json(const domain::contracts::ProcessingRun& run) {
  try {
    return domain::contracts::to_json_text(run);
  } catch (...) {
    return std::unexpected(storage_error("storage.processing_run_serialize_failed", kEncodeFailed));
  }
}

domain::contracts::Result<domain::contracts::ProcessingRun> processing_run_from_json(
    std::string_view text, std::string_view error_code) {
  try {
    auto run = domain::contracts::read_processing_run(text);
    if (run) return std::move(*run);
  } catch (...) {
  }
  return std::unexpected(storage_error(error_code, kDecodeFailed));
}

std::optional<domain::contracts::ProcessingRun> processing_run_head_from_json(std::string_view head,
                                                                            std::size_t max_errors) {
  try {
    domain::contracts::detail::JsonPullReader reader(head);
    if (!reader.consume('{')) return std::nullopt;
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      if (!key || !*key) return std::nullopt;
      if (**key != "errors") {
        if (!reader.skip_value()) return std::nullopt;
        continue;
      }
      if (!reader.consume('[')) return std::nullopt;
      std::size_t kept_end = reader.offset();
      for (std::size_t kept = 0; kept < max_errors; ++kept) {
        auto another = reader.next_element(kept == 0);
        if (!another) return std::nullopt;
        if (!*another) break;
        if (!reader.skip_value()) return std::nullopt;
        kept_end = reader.offset();
      }
      std::string text(head.substr(0, kept_end));
      text += "]}";
      auto run = domain::contracts::read_processing_run(text);
      if (!run) return std::nullopt;
      return std::move(*run);
    }
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vellumry::infrastructure::sqlite

// The catalogue's memo of previews: what each product's listing read of each file, kept in the
// index with the file's identity, so that a listing takes the preview of a file that was not
// written since instead of reading the file again. A file whose identity differs in any part,
// or a preview read under another adapter code version, rule or limits, is read again; so the
// catalogue is exactly the one a read of every file gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "application/repository/session_repository.hpp"
#include "application/scanning/file_settling.hpp"
#include "domain/contracts/adapter.hpp"
#include "domain/contracts/text_index.hpp"
#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"
#include "infrastructure/adapter_runtime/claude_code/catalog.hpp"
#include "infrastructure/adapter_runtime/codex/preview.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::application {

// The text a preview is kept under: the adapter code version, rule and every limit of the read.
std::string preview_reader_version(const domain::contracts::DetectionCandidate& detection,
                                   const infrastructure::parsing::ParsingLimits& limits);

class CatalogMemo {
 public:
  // `kept`: the previews stored for the location; `listing_started_ns`: file_clock_now_ns()
  // before the listing began.
  CatalogMemo(std::vector<repository::CatalogPreview> kept, std::string reader_version,
              std::int64_t listing_started_ns);
  CatalogMemo(const CatalogMemo&) = delete;
  CatalogMemo& operator=(const CatalogMemo&) = delete;

  // The kept preview of the file, when its identity and reader version are the ones now.
  const repository::CatalogPreview* recall(std::string_view relative_path,
                                           const domain::contracts::FileIdentity& identity);
  // As recall, and the first time the file is recalled its kept texts may be moved out: the memo
  // needs no more of a taken preview than its path.
  repository::CatalogPreview* recall_to_take(std::string_view relative_path,
                                             const domain::contracts::FileIdentity& identity,
                                             bool& first_taken);
  // The texts of `kept` (given by recall_to_take) were moved out.
  void texts_moved(const repository::CatalogPreview& kept);
  // A preview just read. One of a file not settled when the listing began (see file_settling.hpp)
  // is not kept: a write later in that tick could leave the same identity behind.
  void remember(repository::CatalogPreview preview);

  // What to write after the catalogue: the previews read and kept, and the kept ones that no
  // file of this listing took.
  std::vector<repository::CatalogPreview> changed;
  std::vector<std::string> forgotten() const;
  // As forgotten(), once the listing is done: the memo then lets go of every kept preview (tens
  // of megabytes at 100,000 files, no longer needed while the catalogue is assembled) and
  // recalls none.
  std::vector<std::string> release_forgotten();
  // How many previews were kept (none once released).
  std::size_t kept_count() const { return kept_.size(); }

 private:
  struct PathAt {
    const std::vector<repository::CatalogPreview>* kept;
    std::string_view operator()(std::size_t index) const { return (*kept)[index].relative_path; }
  };

  std::vector<repository::CatalogPreview> kept_;
  // Of paths kept twice, the first is the one recalled. It refers to `kept_`, so the memo stays
  // where it was made.
  domain::contracts::TextIndex<PathAt> by_path_;
  std::vector<bool> taken_;
  std::vector<bool> texts_moved_;
  domain::contracts::SharedText reader_version_;  // shared by every preview it remembers
  std::int64_t listing_started_ns_;
};

// Each catalogue's preview to and from its kept form.
namespace claude_code_preview = infrastructure::adapter_runtime::claude_code;
namespace codex_preview = infrastructure::adapter_runtime::codex;
namespace antigravity_preview = infrastructure::adapter_runtime::antigravity;
void write_kept(const claude_code_preview::ClaudeCodeSessionPreview& preview, repository::CatalogPreview& kept);
void read_kept(const repository::CatalogPreview& kept, claude_code_preview::ClaudeCodeSessionPreview& preview);
void write_kept(const codex_preview::CodexSessionPreview& preview, repository::CatalogPreview& kept);
void read_kept(const repository::CatalogPreview& kept, codex_preview::CodexSessionPreview& preview);
void write_kept(const antigravity_preview::AntigravitySessionPreview& preview, repository::CatalogPreview& kept);
void read_kept(const repository::CatalogPreview& kept, antigravity_preview::AntigravitySessionPreview& preview);
// As read_kept, moving the texts out of `kept`.
void take_kept(repository::CatalogPreview&& kept, claude_code_preview::ClaudeCodeSessionPreview& preview);
void take_kept(repository::CatalogPreview&& kept, codex_preview::CodexSessionPreview& preview);
void take_kept(repository::CatalogPreview&& kept, antigravity_preview::AntigravitySessionPreview& preview);

// The memo as one catalogue's adapter sees it, in that catalogue's preview type.
template <typename Preview>
class CatalogMemoView final : public infrastructure::parsing::PreviewMemo<Preview> {
 public:
  explicit CatalogMemoView(CatalogMemo& memo) : memo_(memo) {}

  std::optional<Preview> recall(std::string_view relative_path,
                                const domain::contracts::FileIdentity& identity) override {
    bool first_taken = false;
    repository::CatalogPreview* kept = memo_.recall_to_take(relative_path, identity, first_taken);
    if (kept == nullptr) return std::nullopt;
    Preview preview;
    if (first_taken) {
      take_kept(std::move(*kept), preview);
      memo_.texts_moved(*kept);
    } else {
      read_kept(*kept, preview);
    }
    return preview;
  }

  void remember(std::string_view relative_path, const domain::contracts::FileIdentity& identity,
                const Preview& preview) override {
    repository::CatalogPreview kept;
    kept.relative_path = std::string(relative_path);
    kept.identity = identity;
    write_kept(preview, kept);
    memo_.remember(std::move(kept));
  }

  std::size_t kept_files() const override { return memo_.kept_count(); }

 private:
  CatalogMemo& memo_;
};

}  // namespace vellumry::application

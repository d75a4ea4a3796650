/*
 * Decides which stored previews a listing can reuse and gathers what to store afterwards. A kept
 * preview is found by path and given out only when both its file identity and its reader version
 * match. Recalling it, or remembering a newer one for its path, marks it taken; paths still
 * untaken at the end are the forgotten ones. taken_ and texts_moved_ run parallel to kept_, index
 * for index. The write_kept, read_kept and take_kept overloads translate between each product's
 * preview and the common kept form.
 */
#include "application/scanning/catalog_memo.hpp"

namespace vellumry::application {

namespace {

namespace claude_code = infrastructure::adapter_runtime::claude_code;
namespace codex = infrastructure::adapter_runtime::codex;
namespace antigravity = infrastructure::adapter_runtime::antigravity;

// Flags of a Codex preview.
constexpr std::uint32_t kSessionMetadataRead = 1;
// Each flag is a bit of its own, so both together make 3. The values are stored with the preview:
// renumbering them would misread previews kept under an unchanged reader version.
constexpr std::uint32_t kResponseItemBeforeMetadata = 2;
// Flags of an AntiGravity preview.
constexpr std::uint32_t kHasSteps = 1;

}  // namespace

// The result is compared as a whole and not taken apart again. Adding, dropping or reordering a
// part therefore makes every preview stored under the old text miss, and its file is read again.
std::string preview_reader_version(const domain::contracts::DetectionCandidate& detection,
                                   const infrastructure::parsing::ParsingLimits& limits) {
  std::string text = detection.adapter_id + ":" + detection.adapter_code_version + ":" +
                     detection.rule_id + ":" + detection.rule_version + ":" + detection.format_version;
  for (const std::uint64_t limit :
       {limits.max_files, limits.max_directory_entries, limits.max_source_bytes, limits.max_json_depth,
        limits.max_line_bytes, limits.max_records, limits.max_sqlite_rows}) {
    text += ":" + std::to_string(limit);
  }
  for (const std::int32_t limit : {limits.sqlite_max_length, limits.sqlite_max_sql_length,
                                   limits.sqlite_max_columns, limits.sqlite_max_expr_depth}) {
    text += ":" + std::to_string(limit);
  }
  return text;
}

// Members are initialised in declaration order, kept_ first. The others take their size from
// kept_, since the parameter has been moved from by then, and the index reads its paths through a
// pointer to kept_.
CatalogMemo::CatalogMemo(std::vector<repository::CatalogPreview> kept, std::string reader_version,
                         std::int64_t listing_started_ns)
    : kept_(std::move(kept)),
      by_path_(kept_.size(), PathAt{&kept_}),
      taken_(kept_.size(), false),
      texts_moved_(kept_.size(), false),
      reader_version_(std::move(reader_version)),
      listing_started_ns_(listing_started_ns) {}

// This counts as a take too: a later recall_to_take of the same file reports first_taken as false,
// so CatalogMemoView copies the texts instead of moving them out from under the pointer returned
// here.
const repository::CatalogPreview* CatalogMemo::recall(std::string_view relative_path,
                                                      const domain::contracts::FileIdentity& identity) {
  bool first_taken = false;
  return recall_to_take(relative_path, identity, first_taken);
}

repository::CatalogPreview* CatalogMemo::recall_to_take(std::string_view relative_path,
                                                        const domain::contracts::FileIdentity& identity,
                                                        bool& first_taken) {
  const auto found = by_path_.first(relative_path);
  if (!found) return nullptr;
  repository::CatalogPreview& kept = kept_[*found];
  // A mismatch leaves the entry untaken, so its path is listed as forgotten unless a new preview
  // of the file is remembered.
  if (kept.identity != identity || kept.reader_version != reader_version_) return nullptr;
  // Its texts moved out, it is no longer there to be recalled: the file is read again.
  if (texts_moved_[*found]) return nullptr;
  // Must be read before the mark is set on the next line, or no recall would ever count as the
  // first.
  first_taken = !taken_[*found];
  taken_[*found] = true;
  return &kept;
}

void CatalogMemo::texts_moved(const repository::CatalogPreview& kept) {
  // The index comes from the address, so `kept` must be the very element recall_to_take returned;
  // a copy would give a meaningless index.
  texts_moved_[static_cast<std::size_t>(&kept - kept_.data())] = true;
}

void CatalogMemo::remember(repository::CatalogPreview preview) {
  // Returns before the old entry is marked taken. A stale preview of an unsettled file thus ends
  // up among the forgotten instead of staying behind unreplaced.
  if (!settled_at(preview.identity, listing_started_ns_)) return;
  preview.reader_version = reader_version_;
  if (const auto found = by_path_.first(preview.relative_path)) taken_[*found] = true;  // written over
  changed.push_back(std::move(preview));
}

std::vector<std::string> CatalogMemo::forgotten() const {
  std::vector<std::string> paths;
  for (std::size_t index = 0; index < kept_.size(); ++index) {
    if (!taken_[index]) paths.push_back(kept_[index].relative_path);
  }
  return paths;
}

// Moving the paths out breaks the lookup by path, so this belongs after the last recall. `changed`
// is untouched and can still be written.
std::vector<std::string> CatalogMemo::release_forgotten() {
  std::vector<std::string> paths;
  for (std::size_t index = 0; index < kept_.size(); ++index) {
    if (!taken_[index]) paths.push_back(std::move(kept_[index].relative_path));
  }
  // Assigned empty vectors, not cleared: a cleared vector keeps its memory.
  by_path_ = domain::contracts::TextIndex<PathAt>(0, PathAt{&kept_});
  kept_ = std::vector<repository::CatalogPreview>();
  taken_ = std::vector<bool>();
  texts_moved_ = std::vector<bool>();
  return paths;
}

// Fills only what the preview knows. Path and identity are set by CatalogMemoView::remember, and
// the reader version by CatalogMemo::remember.
void write_kept(const claude_code::ClaudeCodeSessionPreview& preview, repository::CatalogPreview& kept) {
  kept.created_at = preview.created_at;
  kept.native_id = preview.native_session_id;
  kept.title = preview.title;
  kept.working_directory = preview.working_directory;
}

// Each preview from its kept form, copying the texts or, from a kept form given to be taken,
// moving them.
template <typename Kept>
void fill(Kept&& kept, claude_code::ClaudeCodeSessionPreview& preview) {
  // Forwarding `kept` repeatedly works because each line takes a different member. relative_path
  // is left alone, as the memo still looks entries up by it.
  preview.created_at = kept.created_at;
  preview.native_session_id = std::forward<Kept>(kept).native_id;
  preview.title = std::forward<Kept>(kept).title;
  preview.working_directory = std::forward<Kept>(kept).working_directory;
}

void read_kept(const repository::CatalogPreview& kept, claude_code::ClaudeCodeSessionPreview& preview) {
  fill(kept, preview);
}

void take_kept(repository::CatalogPreview&& kept, claude_code::ClaudeCodeSessionPreview& preview) {
  // A named rvalue reference is an lvalue, so without std::move the texts would be copied.
  fill(std::move(kept), preview);
}

void write_kept(const codex::CodexSessionPreview& preview, repository::CatalogPreview& kept) {
  kept.created_at = preview.created_at;
  kept.native_id = preview.native_session_id;
  kept.title = preview.title;
  kept.working_directory = preview.working_directory;
  // Metadata read without an earlier response item gives 1; fill tests each bit separately to get
  // the two booleans back.
  kept.flags = (preview.session_metadata_read ? kSessionMetadataRead : 0) |
               (preview.response_item_before_metadata ? kResponseItemBeforeMetadata : 0);
}

template <typename Kept>
void fill(Kept&& kept, codex::CodexSessionPreview& preview) {
  preview.created_at = kept.created_at;
  preview.native_session_id = std::forward<Kept>(kept).native_id;
  preview.title = std::forward<Kept>(kept).title;
  preview.working_directory = std::forward<Kept>(kept).working_directory;
  preview.session_metadata_read = (kept.flags & kSessionMetadataRead) != 0;
  preview.response_item_before_metadata = (kept.flags & kResponseItemBeforeMetadata) != 0;
}

void read_kept(const repository::CatalogPreview& kept, codex::CodexSessionPreview& preview) {
  fill(kept, preview);
}

void take_kept(repository::CatalogPreview&& kept, codex::CodexSessionPreview& preview) {
  fill(std::move(kept), preview);
}

// Sets neither created_at nor native_id, and the matching fill reads neither. Bit 1 means
// something else here than for Codex, so a kept preview must be read back through the overload of
// the product that wrote it.
void write_kept(const antigravity::AntigravitySessionPreview& preview, repository::CatalogPreview& kept) {
  kept.title = preview.title;
  kept.working_directory = preview.workspace;
  kept.flags = preview.has_steps ? kHasSteps : 0;
}

template <typename Kept>
void fill(Kept&& kept, antigravity::AntigravitySessionPreview& preview) {
  preview.title = std::forward<Kept>(kept).title;
  preview.workspace = std::forward<Kept>(kept).working_directory;
  preview.has_steps = (kept.flags & kHasSteps) != 0;
}

void read_kept(const repository::CatalogPreview& kept, antigravity::AntigravitySessionPreview& preview) {
  fill(kept, preview);
}

void take_kept(repository::CatalogPreview&& kept, antigravity::AntigravitySessionPreview& preview) {
  fill(std::move(kept), preview);
}

}  // namespace vellumry::application

// SearchRepository: the local message index: per-session segments with their source revision,
// and search across all of them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/search/search_records.hpp"
#include "application/search/search_segment.hpp"
#include "application/session_library/page.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"

namespace vellumry::application::repository {

// A search given up because a newer one replaced it: nobody waits for its answer any more.
domain::contracts::StructuredError search_superseded_error();

// What the full-text index holds and has dropped since it was last merged whole.
struct SearchIndexUpkeep {
  std::int64_t indexed_rows = 0;
  std::int64_t deleted_rows = 0;
};

class SearchRepository {
 public:
  virtual ~SearchRepository() = default;

  // The revision recorded by the last replace; absent when the session is not indexed.
  virtual domain::contracts::Result<std::optional<std::string>> indexed_revision(
      const domain::contracts::SessionId& session_id) = 0;
  // The revisions of `session_ids`, in their order, each as `indexed_revision` gives it. A
  // store may read them in slices, releasing itself between slices.
  virtual domain::contracts::Result<std::vector<std::optional<std::string>>> indexed_revisions(
      std::span<const domain::contracts::SessionId> session_ids) {
    std::vector<std::optional<std::string>> revisions;
    revisions.reserve(session_ids.size());
    for (const auto& id : session_ids) {
      auto revision = indexed_revision(id);
      if (!revision) return std::unexpected(std::move(revision.error()));
      revisions.push_back(std::move(*revision));
    }
    return revisions;
  }
  // Hands the revision of each of `session_ids` to `take` with its place among them, as
  // `indexed_revision` gives it (an id asked twice at each of its places), in no set order;
  // a place handed twice takes the last. The views live only for the call of `take`. A store
  // may read them in slices, releasing itself between slices, and hands on only the revisions
  // of the ids asked, without copying them first.
  virtual domain::contracts::Result<void> visit_indexed_revisions(
      std::span<const std::string_view> session_ids,
      const std::function<void(std::size_t place, std::optional<std::string_view> revision)>& take) {
    for (std::size_t i = 0; i < session_ids.size(); ++i) {
      auto revision = indexed_revision(domain::contracts::SessionId(std::string(session_ids[i])));
      if (!revision) return std::unexpected(std::move(revision.error()));
      take(i, *revision ? std::optional<std::string_view>(**revision) : std::nullopt);
    }
    return {};
  }
  // In one transaction: the session's rows become the segments `segments` hands over (only
  // `session.session_id` is used) and the revision, the time and `digest` (the digest of what
  // the segments were made from; empty: none) are recorded. On failure nothing changes.
  virtual domain::contracts::Result<void> replace_session_segments(
      const domain::contracts::Session& session, std::string_view revision,
      search::SegmentSource& segments, std::string_view digest) = 0;
  // The same with no digest, or with the segments of a list. Implementations bring them in with
  // a using-declaration.
  domain::contracts::Result<void> replace_session_segments(
      const domain::contracts::Session& session, std::string_view revision,
      search::SegmentSource& segments) {
    return replace_session_segments(session, revision, segments, {});
  }
  domain::contracts::Result<void> replace_session_segments(
      const domain::contracts::Session& session, std::string_view revision,
      std::span<const search::SearchSegment> segments, std::string_view digest = {}) {
    search::SegmentListSource source(segments);
    return replace_session_segments(session, revision, source, digest);
  }
  // When the session's rows were indexed from what `digest` names (a non-empty digest equal to
  // the one recorded by its last replace), records `revision` as its revision and answers true:
  // the rows stand for the source as it is. Otherwise changes nothing and answers false. A store
  // that keeps no digests answers false.
  virtual domain::contracts::Result<bool> retake_indexed_revision(
      const domain::contracts::SessionId& session_id, std::string_view revision, std::string_view digest) {
    (void)session_id, (void)revision, (void)digest;
    return false;
  }
  // In one transaction: the session's rows are deleted and its revision and time cleared.
  virtual domain::contracts::Result<void> remove_session_segments(
      const domain::contracts::SessionId& session_id) = 0;
  virtual domain::contracts::Result<session_library::Page<search::SearchHit>> search(
      const search::SearchQuery& query) = 0;
  // The same search for a caller whose answer a later request may make worthless (a search box
  // being typed into): `abandoned` is asked now and then while the search runs, and once it says
  // true the search gives up and fails with `search_superseded_error`, whatever it had found. A
  // store that cannot stop a search midway runs it whole.
  virtual domain::contracts::Result<session_library::Page<search::SearchHit>> search(
      const search::SearchQuery& query, const std::function<bool()>& abandoned) {
    (void)abandoned;
    return search(query);
  }
  // The stored message as a search would answer it, its body and question whole (never cut to a
  // window); absent when the index holds no message of that id in that session.
  virtual domain::contracts::Result<std::optional<search::SearchHit>> stored_hit(
      const domain::contracts::SessionId& session_id, std::string_view message_id) = 0;
  // The stored segments ordered by sequence (then insertion), each assistant segment with the
  // body of the stored user segment of the greatest lower sequence as its question.
  virtual domain::contracts::Result<std::vector<search::SearchSegment>> session_segments(
      const domain::contracts::SessionId& session_id) = 0;

  // Group commit for a long series of index writes from one thread (a scan's indexing pass):
  // after `begin_write_group` the calling thread's store operations share one transaction, each
  // of them inside a savepoint of its own, so a failing operation rolls back alone and keeps its
  // own error. `commit_write_group` makes them durable and the group goes on; `end_write_group`
  // commits and ends it. Operations of other threads commit the group before they run, so they
  // see only whole operations. A crash, or a commit that fails, loses what the group wrote since
  // its last commit: revisions not committed stay unrecorded, and the next scan indexes those
  // sessions again. A store without groups writes every operation at once.
  // Merges the full-text index whole when enough of its rows were deleted since it last was
  // that it has grown well past a fresh index of the same rows; true when it merged. Run when a
  // pass of writes has ended, outside any write group. A store without such an index answers false.
  virtual domain::contracts::Result<bool> merge_search_index_when_due() { return false; }

  virtual domain::contracts::Result<void> begin_write_group() { return {}; }
  virtual domain::contracts::Result<void> commit_write_group() { return {}; }
  virtual domain::contracts::Result<void> end_write_group() { return {}; }
};

}  // namespace vellumry::application::repository

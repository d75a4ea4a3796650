// The kept views of open sessions: a window is cut from the view kept at the open, a changed
// transcript is parsed again, few views are kept, and a parse's failure or a session gone from
// the index keeps nothing.
#include "application/scanning/session_view_cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vellumry::application {
namespace {

namespace contracts = domain::contracts;
using contracts::SessionId;
using contracts::SessionObservationId;
using session_library::SessionView;

// Parses from a table of the sessions' current observations, counting every parse.
struct FakeTranscripts {
  std::map<std::string, std::string> observation_of;  // session id -> current observation id
  std::vector<std::string> parsed;                     // session ids, in parse order
  bool failing = false;

  SessionViewCache::Parse parser() {
    return [this](const SessionId& id) -> contracts::Result<std::optional<SessionView>> {
      parsed.push_back(id.as_str());
      if (failing) {
        return std::unexpected(contracts::StructuredError("application.session_source_missing", "application",
                                                          contracts::ErrorCategory::Io, "gone", true));
      }
      auto found = observation_of.find(id.as_str());
      if (found == observation_of.end()) return std::optional<SessionView>();
      SessionView view;
      view.session.session_id = id;
      view.observation.session_id = id;
      view.observation.session_observation_id = SessionObservationId(found->second);
      return std::optional<SessionView>(std::move(view));
    };
  }
};

std::string observation_of(const contracts::Result<std::optional<SessionViewCache::View>>& view) {
  if (!view) return "error " + view.error().code;
  if (!*view) return "none";
  return (**view)->observation.session_observation_id.as_str();
}

TEST(SessionViewCacheTest, WindowsOfAnOpenedSessionAreCutFromItsOneParse) {
  FakeTranscripts transcripts{{{"a", "observation:1"}}};
  SessionViewCache cache;
  auto parse = transcripts.parser();
  EXPECT_EQ(observation_of(cache.open(SessionId("a"), parse)), "observation:1");
  for (int window = 0; window < 100; ++window) {
    ASSERT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("observation:1"), parse)),
              "observation:1");
  }
  EXPECT_EQ(transcripts.parsed, std::vector<std::string>{"a"});
}

TEST(SessionViewCacheTest, AnOpenParsesAfreshAndAWindowOfAnotherObservationParsesAgain) {
  FakeTranscripts transcripts{{{"a", "observation:1"}}};
  SessionViewCache cache;
  auto parse = transcripts.parser();
  ASSERT_EQ(observation_of(cache.open(SessionId("a"), parse)), "observation:1");
  transcripts.observation_of["a"] = "observation:2";
  // The page still asks for the observation it opened: it is kept, and answered as it was.
  EXPECT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("observation:1"), parse)), "observation:1");
  // An observation not kept is parsed; the caller sees which observation the transcript now is.
  EXPECT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("observation:0"), parse)), "observation:2");
  // That parse is kept too; opening again parses again.
  EXPECT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("observation:2"), parse)), "observation:2");
  EXPECT_EQ(observation_of(cache.open(SessionId("a"), parse)), "observation:2");
  EXPECT_EQ(transcripts.parsed, (std::vector<std::string>{"a", "a", "a"}));
  // A look at the session after a scan (a fresh open) leaves the windows of the view still shown
  // answered from its own parse.
  EXPECT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("observation:1"), parse)), "observation:1");
  EXPECT_EQ(transcripts.parsed.size(), 3u);
}

TEST(SessionViewCacheTest, KeepsOnlyTheMostRecentlyUsedViews) {
  FakeTranscripts transcripts{{{"a", "o:a"}, {"b", "o:b"}, {"c", "o:c"}}};
  SessionViewCache cache(2);
  auto parse = transcripts.parser();
  for (const char* id : {"a", "b"}) ASSERT_EQ(observation_of(cache.open(SessionId(id), parse)), std::string("o:") + id);
  // "a" used last, so "b" is the one the third view pushes out.
  ASSERT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("o:a"), parse)), "o:a");
  ASSERT_EQ(observation_of(cache.open(SessionId("c"), parse)), "o:c");
  transcripts.parsed.clear();
  EXPECT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("o:a"), parse)), "o:a");
  EXPECT_EQ(observation_of(cache.find(SessionId("c"), SessionObservationId("o:c"), parse)), "o:c");
  EXPECT_TRUE(transcripts.parsed.empty());
  EXPECT_EQ(observation_of(cache.find(SessionId("b"), SessionObservationId("o:b"), parse)), "o:b");
  EXPECT_EQ(transcripts.parsed, std::vector<std::string>{"b"});
}

TEST(SessionViewCacheTest, AFailedParseOrASessionGoneKeepsNothingAndTheNextParseWorks) {
  FakeTranscripts transcripts{{{"a", "o:1"}}};
  SessionViewCache cache;
  auto parse = transcripts.parser();
  ASSERT_EQ(observation_of(cache.open(SessionId("a"), parse)), "o:1");
  transcripts.failing = true;
  EXPECT_EQ(observation_of(cache.open(SessionId("a"), parse)), "error application.session_source_missing");
  // The view kept before the failed open still answers the windows of that observation.
  EXPECT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("o:1"), parse)), "o:1");
  transcripts.failing = false;
  transcripts.observation_of.erase("a");
  EXPECT_EQ(observation_of(cache.open(SessionId("a"), parse)), "none");
  // Gone from the index: its kept view went with it, and a window asks the parse again.
  EXPECT_EQ(observation_of(cache.find(SessionId("a"), SessionObservationId("o:1"), parse)), "none");
  EXPECT_EQ(transcripts.parsed.size(), 4u);
}

}  // namespace
}  // namespace vellumry::application

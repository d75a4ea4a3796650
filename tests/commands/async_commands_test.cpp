// The blocking commands: each completes through the runtime with its record, passes its
// operation's errors through, and answers its family's task-failure error when the task dies,
// after which the next call works again.
#include "commands/async_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "commands/command_errors.hpp"
#include "commands/command_fixture.hpp"

namespace vellumry::commands {
namespace {

using testing::Answer;
using testing::CommandHarness;
using testing::json;

// Every test gets its own harness, already scanned, and the id of one known session. The id is
// looked up by a search rather than written down, so a test that uses it also relies on the scan
// and the search index working.
class AsyncCommandsTest : public ::testing::Test {
 protected:
  CommandHarness harness;
  std::string session_id;

  // The scan has to come first, because the id is read from the index it fills. A failed ASSERT
  // here makes gtest skip the test body, so no test runs with an empty session_id.
  void SetUp() override {
    ASSERT_TRUE(harness.opened.repository);
    harness.scan_everything();
    // The Claude Code session that answers "Use the parsing limits."
    Answer hits = harness.call("search_sessions", R"({"query":{"text":"parsing limits"}})");
    ASSERT_TRUE(hits.resolved) << hits.text;
    session_id = hits.value["items"][0]["session_id"].get<std::string>();
  }
  // The id is spliced into the JSON as it stands, without escaping, so it must hold no quote or
  // backslash. The result is the argument text of both export commands when no path is given.
  std::string export_query(std::string_view id) const {
    return R"({"query":{"session_id":")" + std::string(id) + R"(","scope":"full_conversation"}})";
  }
};

// Typing sends a search at each pause of the keys. One that a newer search has replaced is of
// no use to anyone: it answers "superseded" instead of its page, even when it had already
// begun, and the newest is answered in full; a search replaced by nothing is answered as ever.
TEST_F(AsyncCommandsTest, ASearchReplacedByANewerOneIsAnsweredSuperseded) {
  std::promise<void> first_entered;
  std::promise<void> release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::atomic<int> searches{0};
  // The hook parks the first search alone: fetch_add gives 0 to the first caller and 1 or more to
  // later ones, which return at once. Without the counter the second search would wait for a
  // release that comes only after its own answer, and would set first_entered a second time, which
  // throws.
  harness.tripwire->before_search = [&] {
    if (searches.fetch_add(1) != 0) return;
    first_entered.set_value();
    released.wait();
  };
  // harness.call returns only with the answer, and this search cannot be answered until
  // release_first is set further down, so it needs a thread of its own. Called on the test's
  // thread it would never come back.
  auto first = std::async(std::launch::async, [&] {
    return harness.call("search_sessions", R"({"query":{"text":"parsing"}})");
  });
  // Waiting until the first search stands inside the hook fixes the order of the two. Otherwise
  // the second could be sent first and be the one that is replaced.
  first_entered.get_future().wait();
  Answer second = harness.call("search_sessions", R"({"query":{"text":"parsing limits"}})");
  // The newer search has been answered in full by now, while the older one was still held. Only
  // then is the older one let go, so its answer is formed when it is already out of date.
  release_first.set_value();
  Answer replaced = first.get();
  ASSERT_TRUE(second.resolved) << second.text;
  EXPECT_EQ(second.value["total"], 1);
  EXPECT_FALSE(replaced.resolved) << replaced.text;
  EXPECT_EQ(replaced.value.value("code", ""), "application.search_superseded") << replaced.text;
  EXPECT_EQ(replaced.value.value("category", ""), "cancelled");

  // The hook refers to locals of this test, while the harness belongs to the fixture and outlives
  // them. Clearing it also lets the last search run with nothing in its way and nothing newer
  // behind it.
  harness.tripwire->before_search = nullptr;
  Answer alone = harness.call("search_sessions", R"({"query":{"text":"parsing limits"}})");
  EXPECT_TRUE(alone.resolved) << alone.text;
  EXPECT_EQ(alone.value["total"], 1);
}

TEST_F(AsyncCommandsTest, SessionViewSearchExportAndPreviewComplete) {
  Answer view = harness.call("get_session_view", R"({"sessionId":")" + session_id + R"("})");
  ASSERT_TRUE(view.resolved) << view.text;
  EXPECT_EQ(view.value["session"]["session_id"], session_id);
  EXPECT_FALSE(view.value["observation"]["messages"].empty());

  // A session the index does not know is no error for a view: the call resolves with the JSON text
  // null. The exports answer the same id with application.session_not_found instead.
  Answer missing = harness.call("get_session_view", R"({"sessionId":"session:unknown"})");
  EXPECT_TRUE(missing.resolved);
  EXPECT_EQ(missing.text, "null");

  Answer hits = harness.call("search_sessions", R"({"query":{"text":"parsing limits"}})");
  ASSERT_TRUE(hits.resolved) << hits.text;
  ASSERT_EQ(hits.value["total"].get<int>(), 1);
  // The request names no limit, so the 40 is the one the backend fills in and reports back.
  EXPECT_EQ(hits.value["limit"], 40);
  EXPECT_EQ(hits.value["items"][0]["session_id"], session_id);

  Answer chinese = harness.call("search_sessions", R"({"query":{"text":"汉字"}})");
  EXPECT_EQ(chinese.value["total"], 1);

  Answer markdown = harness.call("export_session", export_query(session_id));
  ASSERT_TRUE(markdown.resolved) << markdown.text;
  EXPECT_EQ(markdown.value["session_id"], session_id);
  EXPECT_EQ(markdown.value["data_source"], "indexed");
  EXPECT_NE(markdown.value["markdown"].get<std::string>().find("Use the parsing limits."), std::string::npos);

  Answer word = harness.call("export_session_word", export_query(session_id));
  ASSERT_TRUE(word.resolved) << word.text.substr(0, 300);
  const json& bytes = word.value["bytes"];
  // This must stop the test when the array is short: bytes is a const json, and indexing a const
  // array past its end is undefined in nlohmann::json rather than a reported failure.
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 80);
  EXPECT_EQ(bytes[1], 75);
  EXPECT_EQ(bytes[2], 3);
  EXPECT_EQ(bytes[3], 4);
  // Looks at the raw answer text and not the parsed value, so it also holds the wire form in
  // place: a plain array of numbers, written without spaces.
  EXPECT_NE(word.text.find(R"("bytes":[80,75,3,4,)"), std::string::npos);

  Answer preview = harness.call("preview_batch_export",
                                R"({"filter":{"scope":"full_conversation","format":"markdown"}})");
  ASSERT_TRUE(preview.resolved) << preview.text;
  EXPECT_EQ(preview.value["session_count"], 5);
  EXPECT_EQ(preview.value["file_count"], 5);
}

// A hit in a long message carries a window of it; "Copy message" reads the whole text from the
// index, by the hit's message, as the search read the hit. So it is there when the transcript no
// longer holds it: an emptied file keeps its session and what was indexed of it.
TEST_F(AsyncCommandsTest, AClippedHitsWholeTextIsReadFromTheIndex) {
  // The question has 25 characters before its 5000 q's, and the answer has 5000 on either side of
  // the phrase with the search word, 10024 in all. Both are long enough for the search to clip,
  // and the word in the middle of the answer leaves text to lose on both sides.
  const std::string question = "Where is the zephyrword? " + std::string(5000, 'q');
  const std::string answer = std::string(5000, 'a') + " the zephyrword is here " + std::string(5000, 'b');
  const auto transcript = harness.store.claude("-home-dev-p1/c-long.jsonl");
  application::testing::write_file(transcript, application::testing::claude_transcript("c-long", question, answer));
  harness.scan_everything();

  // The word stands in the question as well as in the answer, so the search may return a hit for
  // each, and the role picks the right one. ASSERT macros cannot be used in a lambda that returns
  // a value, so a missing hit is recorded with ADD_FAILURE and an empty object goes back, which
  // callers can tell by its lack of a message_id.
  const auto assistant_hit = [&]() -> json {
    Answer hits = harness.call("search_sessions", R"({"query":{"text":"zephyrword"}})");
    EXPECT_TRUE(hits.resolved) << hits.text.substr(0, 300);
    for (const json& hit : hits.value["items"]) {
      if (hit["role"] == "assistant") return hit;
    }
    ADD_FAILURE() << "no assistant hit: " << hits.text.substr(0, 300);
    return json::object();
  };
  const auto whole_of = [&](const json& hit) {
    return harness.call("get_search_hit", json{{"sessionId", hit["session_id"]}, {"messageId", hit["message_id"]}}.dump());
  };

  // Runs the same comparison before and after the file is emptied, and the trace names which of
  // the two failed. An ASSERT in here leaves only the lambda, so the test goes on after a failed
  // check.
  const auto check = [&](const char* moment) {
    SCOPED_TRACE(moment);
    const json hit = assistant_hit();
    // Guards the lookups below: hit is const, and reading a missing key of a const json with [] is
    // undefined, where a non-const one would just gain a null.
    ASSERT_TRUE(hit.contains("message_id"));
    EXPECT_EQ(hit["body_clipped"], true);
    EXPECT_EQ(hit["question_clipped"], true);
    Answer whole = whole_of(hit);
    ASSERT_TRUE(whole.resolved) << whole.text.substr(0, 300);
    EXPECT_EQ(whole.value["body"], answer);
    EXPECT_EQ(whole.value["question"], question);
    EXPECT_EQ(whole.value["body_clipped"], false);
    EXPECT_EQ(whole.value["question_clipped"], false);
    EXPECT_EQ(whole.value["session_id"], hit["session_id"]);
    EXPECT_EQ(whole.value["message_id"], hit["message_id"]);
  };
  check("as scanned");

  // The emptied file fails to parse; the run says so, and the session keeps what was indexed.
  application::testing::write_file(transcript, "");
  // Shifts the modification time too, so that noticing the change does not depend on two writes in
  // quick succession getting different time stamps.
  application::testing::shift_mtime(transcript, 60);
  Answer run = harness.call("scan_all_sources");
  ASSERT_TRUE(run.resolved) << run.text;
  // The command has answered with the run's id; the queued work is run here, before the run is
  // read back, so that the status below is the final one.
  harness.threads.run_all();
  auto stored = harness.core().runs()->get_run(
      contracts::ProcessingRunId(run.value["processing_run_id"].get<std::string>()));
  // Two things are tested in turn: that the read itself worked, and that it found a run. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, contracts::ProcessingRunStatus::PartiallySucceeded);
  check("after the transcript was emptied and scanned again");

  // The transcript holds the message no more: the session as parsed now cannot give its text.
  const json hit = assistant_hit();
  Answer view = harness.call("get_session_view", json{{"sessionId", hit["session_id"]}}.dump());
  // Searches the raw text, so the check holds whether the view of the emptied transcript comes
  // back as a session without the message or as an error.
  EXPECT_EQ(view.text.find("zephyrword"), std::string::npos) << view.text.substr(0, 300);

  Answer unknown = harness.call("get_search_hit", json{{"sessionId", hit["session_id"]}, {"messageId", "nope"}}.dump());
  EXPECT_TRUE(unknown.resolved);
  EXPECT_EQ(unknown.text, "null");
  // The message id is a real one, but it belongs to the other session. The two ids must match
  // together, so a message is not found through a session that does not hold it.
  Answer elsewhere = harness.call("get_search_hit", json{{"sessionId", session_id}, {"messageId", hit["message_id"]}}.dump());
  EXPECT_EQ(elsewhere.text, "null");
}

// Given the chosen file, a single export is written there by the backend and answered without its
// content; a path the save dialog did not admit fails with the write's own text, as the page's
// plug-in write would, and an export that fails writes nothing.
// The viewer opens a session with its outline and first window, and asks for the rest window by
// window: together they are the whole view, cut from the parse made at the open.
TEST_F(AsyncCommandsTest, AnOpenedSessionComesInWindowsThatJoinIntoTheWholeView) {
  Answer whole = harness.call("get_session_view", R"({"sessionId":")" + session_id + R"("})");
  ASSERT_TRUE(whole.resolved) << whole.text;
  const json& messages = whole.value["observation"]["messages"];
  const std::size_t size = messages.size();
  // With at least two messages, the first window of one asked for below is a real part of the
  // session and not the whole of it.
  ASSERT_GE(size, 2u);

  Answer opened = harness.call("open_session_view", R"({"sessionId":")" + session_id + R"(","count":1})");
  ASSERT_TRUE(opened.resolved) << opened.text;
  EXPECT_EQ(opened.value["session"], whole.value["session"]);
  // This is a copy, so erasing its messages leaves whole untouched. The reference messages points
  // into whole and is compared against until the end of the test.
  json observation = whole.value["observation"];
  observation.erase("messages");
  // Each parse notes its own time.
  json opened_observation = opened.value["observation"];
  EXPECT_FALSE(opened_observation["observed_at"].is_null());
  opened_observation.erase("observed_at");
  observation.erase("observed_at");
  EXPECT_EQ(opened_observation, observation);
  EXPECT_EQ(opened.value["message_count"], size);
  // The outline describes each message without its text. shape_of gives, for each message in
  // order, an index into shapes, and a shape is the role, the list of content kinds and the number
  // of evidence entries. Messages that look alike share one shape, so shape_of is as long as the
  // session while shapes can be much shorter.
  const json& outline = opened.value["outline"];
  ASSERT_EQ(outline["shape_of"].size(), size);
  for (std::size_t index = 0; index < size; ++index) {
    const json& shape = outline["shapes"].at(outline["shape_of"][index].get<std::size_t>());
    EXPECT_EQ(shape[0], messages[index]["role"]);
    EXPECT_EQ(shape[1].size(), messages[index]["content"].size());
    EXPECT_EQ(shape[2], messages[index]["evidence"].size());
  }
  // The request named no messageId, so there is no position to report.
  EXPECT_TRUE(opened.value["message_position"].is_null());
  EXPECT_EQ(opened.value["messages"], json::array({messages[0]}));

  const std::string observation_id = observation["session_observation_id"].get<std::string>();
  // A window is asked for by session and by observation, and the observation id stands for one
  // particular parse. That is how the backend can tell whether positions counted in the opened
  // view still mean the same messages.
  auto window = [&](std::size_t start, std::size_t count, const std::string& asked) {
    return harness.call("get_session_messages", R"({"sessionId":")" + session_id + R"(","observationId":")" +
                                                    asked + R"(","start":)" + std::to_string(start) +
                                                    R"(,"count":)" + std::to_string(count) + "}");
  };
  json joined = json::array();
  for (std::size_t start = 0; start < size; start += 1) {
    Answer part = window(start, 1, observation_id);
    ASSERT_TRUE(part.resolved) << part.text;
    EXPECT_EQ(part.value["session_observation_id"], observation_id);
    EXPECT_EQ(part.value["start"], start);
    for (const json& m : part.value["messages"]) joined.push_back(m);
  }
  EXPECT_EQ(joined, messages);
  // A start beyond the end is pulled back to the end and is no error: size + 3 is answered with
  // start equal to size and no messages.
  Answer past = window(size + 3, 10, observation_id);
  EXPECT_EQ(past.value["start"], size);
  EXPECT_TRUE(past.value["messages"].empty());

  // The transcript gone: the windows of the opened session still come from its kept parse, while
  // an observation never opened is parsed again and answers that the session changed.
  std::filesystem::remove(harness.store.claude("-home-dev-p1/c-one.jsonl"));
  std::filesystem::remove(harness.store.claude("-home-dev-p1/c-two.jsonl"));
  Answer kept = window(0, size, observation_id);
  ASSERT_TRUE(kept.resolved) << kept.text;
  EXPECT_EQ(kept.value["messages"], messages);
  // This id was never opened, so no kept parse can serve it and the transcript has to be read
  // again. With the files removed that read fails, and its own error is passed on instead of the
  // session_view_changed code. Reopening the session meets the same failure, hence the same code
  // below.
  Answer other = window(0, 1, "observation:another");
  EXPECT_FALSE(other.resolved);
  EXPECT_NE(other.value["code"], "application.session_view_changed") << "a parse that fails says why";
  Answer reopened = harness.call("open_session_view", R"({"sessionId":")" + session_id + R"("})");
  EXPECT_FALSE(reopened.resolved);
  EXPECT_EQ(reopened.value["code"], other.value["code"]);

  Answer missing = harness.call("open_session_view", R"({"sessionId":"session:unknown","count":40})");
  EXPECT_TRUE(missing.resolved);
  EXPECT_EQ(missing.text, "null");
  // Opening an unknown session gives null, but a window of one is an error: the caller claims to
  // be showing a view, and there is none to cut from.
  Answer gone = harness.call("get_session_messages",
                             R"({"sessionId":"session:unknown","observationId":"o","start":0,"count":1})");
  EXPECT_FALSE(gone.resolved);
  EXPECT_EQ(gone.value["code"], "application.session_view_changed");
}

// A Claude Code transcript of `count` messages: users ask, assistants answer, every fifth answer
// with a tool call; message `deep` holds a word found nowhere else.
std::string long_transcript(std::size_t count, std::size_t deep) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) {
    const std::string uuid = "m" + std::to_string(index);
    const std::string words = index == deep ? "the fathomline entry" : "line " + std::to_string(index);
    if (index % 2 == 0) {
      text += R"({"type":"user","sessionId":"c-long","uuid":")" + uuid +
              R"(","timestamp":"2025-03-04T10:00:00Z","cwd":"/home/dev/p3","message":{"role":"user","content":")" +
              words + "\"}}\n";
    } else {
      // Only odd indexes get here, so the multiples of five that match are 5, 15, 25 and so on; 10
      // and 20 are user messages. That makes one tool call in every ten messages, or every fifth
      // answer.
      const std::string tool = index % 5 == 0 ? R"(,{"type":"tool_use","id":"t)" + uuid +
                                                    R"(","name":"Bash","input":{"command":"ls"}})"
                                              : "";
      text += R"({"type":"assistant","sessionId":"c-long","uuid":")" + uuid +
              R"(","timestamp":"2025-03-04T10:00:01Z","message":{"role":"assistant","content":[{"type":"text","text":")" +
              words + "\"}" + tool + "]}}\n";
    }
  }
  return text;
}

TEST_F(AsyncCommandsTest, ALongSessionOpensWithItsShapesAndTheAskedMessageAndComesWholeInWindows) {
  // The count is larger than two full windows of 500 and is no multiple of 500, so the last window
  // is a short one. The deep message is odd and no multiple of five, hence a plain assistant
  // answer, and it lies far beyond the 60 messages of the first window.
  const std::size_t count = 1234, deep = 1111;
  application::testing::write_file(harness.store.claude("-home-dev-p3/c-long.jsonl"), long_transcript(count, deep));
  harness.scan_everything();
  Answer hits = harness.call("search_sessions", R"({"query":{"text":"fathomline"}})");
  ASSERT_TRUE(hits.resolved) << hits.text;
  ASSERT_EQ(hits.value["items"].size(), 1u);
  const std::string long_id = hits.value["items"][0]["session_id"].get<std::string>();
  const std::string deep_id = hits.value["items"][0]["message_id"].get<std::string>();
  Answer whole = harness.call("get_session_view", R"({"sessionId":")" + long_id + R"("})");
  ASSERT_TRUE(whole.resolved) << whole.text;
  const json& messages = whole.value["observation"]["messages"];
  ASSERT_EQ(messages.size(), count);

  auto open = [&](const std::string& asked) {
    return harness.call("open_session_view", R"({"sessionId":")" + long_id + R"(","count":60,"messageId":")" +
                                                 asked + R"("})");
  };
  Answer opened = open(deep_id);
  ASSERT_TRUE(opened.resolved) << opened.text;
  EXPECT_EQ(opened.value["message_count"], count);
  // Positions count from zero over the whole session, so the message written at index 1111 is
  // reported as 1111 and can be used directly as an index into messages.
  EXPECT_EQ(opened.value["message_position"], deep);
  EXPECT_EQ(messages[deep]["message_id"], deep_id);
  // Three shapes: a user's text, an answer, an answer with a tool call, each from its one line.
  const json& outline = opened.value["outline"];
  // The shapes stand in the order in which they first appear: message 0 is a user's, message 1 a
  // plain answer, and message 5 the first with a tool call.
  EXPECT_EQ(outline["shapes"], json::parse(R"([["user",["text"],1],["assistant",["text"],1],
      ["assistant",["text","tool_call"],1]])"));
  ASSERT_EQ(outline["shape_of"].size(), count);
  for (std::size_t index = 0; index < count; ++index) {
    // Being even is tested first, which matters for multiples of ten: message 10 is a user's and
    // takes shape 0, though it divides by five. Message 5 takes shape 2 and message 7 shape 1.
    const std::size_t expected = index % 2 == 0 ? 0 : index % 5 == 0 ? 2 : 1;
    ASSERT_EQ(outline["shape_of"][index], expected) << "message " << index;
  }
  EXPECT_EQ(opened.value["messages"].size(), 60u);
  // A message id the session does not hold does not fail the open; only the position stays null.
  EXPECT_TRUE(open("m-none").value["message_position"].is_null());

  // Windows of the longest kind cover every message once, in order, each whole.
  const std::string observation_id = opened.value["observation"]["session_observation_id"].get<std::string>();
  auto window = [&](std::size_t start, std::size_t size, const std::string& asked) {
    return harness.call("get_session_messages", R"({"sessionId":")" + long_id + R"(","observationId":")" + asked +
                                                    R"(","start":)" + std::to_string(start) + R"(,"count":)" +
                                                    std::to_string(size) + "}");
  };
  json joined = json::array();
  std::size_t windows = 0;
  // The next start is taken from what has arrived and not from what was asked, because a window
  // may be shorter than requested: 1000 are asked for and at most 500 come. The ASSERT against an
  // empty window also keeps the loop from turning forever.
  while (joined.size() < count) {
    Answer part = window(joined.size(), 1000, observation_id);
    ASSERT_TRUE(part.resolved) << part.text;
    ASSERT_EQ(part.value["start"], joined.size());
    ASSERT_FALSE(part.value["messages"].empty()) << "at " << joined.size();
    EXPECT_LE(part.value["messages"].size(), 500u);
    for (const json& m : part.value["messages"]) joined.push_back(m);
    ++windows;
  }
  // 1234 messages come as 500, 500 and 234.
  EXPECT_EQ(windows, 3u);
  EXPECT_EQ(joined, messages);
  Answer past = window(count, 10, observation_id);
  ASSERT_TRUE(past.resolved) << past.text;
  EXPECT_EQ(past.value["start"], count);
  EXPECT_TRUE(past.value["messages"].empty());

  // The transcript grows while the page shows it; once its kept view has given way to the views of
  // other sessions opened since, a window of what the page shows says the session has changed.
  application::testing::write_file(harness.store.claude("-home-dev-p3/c-long.jsonl"), long_transcript(count + 2, deep));
  // No scan runs between the write and this open, yet the two added messages are there: opening
  // reads the transcript itself and not the index.
  Answer grown = open(deep_id);
  ASSERT_TRUE(grown.resolved) << grown.text;
  EXPECT_EQ(grown.value["message_count"], count + 2);
  EXPECT_NE(grown.value["observation"]["session_observation_id"], observation_id);
  Answer still = window(0, 5, observation_id);
  ASSERT_TRUE(still.resolved) << "the view shown is kept beside the newer one: " << still.text;
  Answer listed = harness.call("list_sessions", R"({"query":{"offset":0,"limit":10}})");
  ASSERT_TRUE(listed.resolved) << listed.text;
  for (const json& row : listed.value["items"]) {
    // The long session is left out so that the views opened here are all of other sessions. Enough
    // of them push out the older view of the long one.
    if (row["session_id"] == long_id) continue;
    ASSERT_TRUE(harness.call("open_session_view", R"({"sessionId":")" + row["session_id"].get<std::string>() + R"("})")
                    .resolved);
  }
  // With the kept view gone, the window is looked for by parsing the grown file. That parse has
  // another observation id than the one asked for, so the answer is an error and not messages from
  // a different state of the session.
  Answer changed = window(0, 5, observation_id);
  EXPECT_FALSE(changed.resolved);
  EXPECT_EQ(changed.value["code"], "application.session_view_changed");
}

TEST_F(AsyncCommandsTest, AWindowOfATranscriptThatChangedSaysSo) {
  // A count of 0 is allowed: the session opens with its other fields and an empty list of
  // messages.
  Answer opened = harness.call("open_session_view", R"({"sessionId":")" + session_id + R"(","count":0})");
  ASSERT_TRUE(opened.resolved) << opened.text;
  EXPECT_TRUE(opened.value["messages"].empty());
  // An observation the cache does not hold is looked for by a fresh parse, which is another one.
  Answer changed = harness.call("get_session_messages", R"({"sessionId":")" + session_id +
                                                            R"(","observationId":"observation:old","count":5})");
  EXPECT_FALSE(changed.resolved);
  EXPECT_EQ(changed.value["code"], "application.session_view_changed");
  EXPECT_EQ(changed.value["component"], "application");
}

TEST_F(AsyncCommandsTest, SingleExportsWriteTheChosenFile) {
  const std::string query = R"("query":{"session_id":")" + session_id + R"(","scope":"full_conversation"})";
  const auto with_path = [&](std::string_view path) {
    return "{" + query + R"(,"path":")" + std::string(path) + R"("})";
  };
  Answer markdown = harness.call("export_session", with_path(harness.files->admitted));
  ASSERT_TRUE(markdown.resolved) << markdown.text;
  EXPECT_EQ(markdown.value["session_id"], session_id);
  // With a path the text goes to the file, and the field stays in the answer but empty. The Word
  // export does the same with an empty array.
  EXPECT_EQ(markdown.value["markdown"], "");
  {
    // The block ends the lock before the next command is called, so this thread never waits for an
    // answer while holding the mutex that guards the written files.
    std::lock_guard lock(harness.files->mutex);
    const auto& text = harness.files->written.at(harness.files->admitted);
    EXPECT_NE(std::string(text.begin(), text.end()).find("Use the parsing limits."), std::string::npos);
  }

  Answer word = harness.call("export_session_word", with_path(harness.files->admitted));
  ASSERT_TRUE(word.resolved) << word.text;
  EXPECT_EQ(word.value["bytes"], json::array());
  {
    std::lock_guard lock(harness.files->mutex);
    const auto& bytes = harness.files->written.at(harness.files->admitted);
    ASSERT_GT(bytes.size(), 4u);
    // The extra parentheses keep the preprocessor from taking the commas inside the braces and the
    // iterator pair for separators between macro arguments.
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<std::uint8_t>{80, 75, 3, 4}));
  }

  for (const char* command : {"export_session", "export_session_word"}) {
    Answer refused = harness.call(command, with_path("/elsewhere.md"));
    EXPECT_FALSE(refused.resolved);
    // The answer is a bare JSON string here, not an object with code and category, so the whole
    // value is compared.
    EXPECT_EQ(refused.value, "path not allowed: /elsewhere.md") << command;
  }
  Answer unknown = harness.call(
      "export_session", R"({"query":{"session_id":"session:unknown","scope":"full_conversation"},"path":"/chosen/x"})");
  EXPECT_EQ(unknown.value["code"], "application.session_not_found");
  std::lock_guard lock(harness.files->mutex);
  // Five calls named a path. The two that succeeded wrote to the same one, the second over the
  // first, and the two refused and the one for an unknown session left nothing, so a single entry
  // remains.
  EXPECT_EQ(harness.files->written.size(), 1u);
}

TEST_F(AsyncCommandsTest, OperationErrorsPassThroughUnchanged) {
  Answer unknown = harness.call("export_session", export_query("session:unknown"));
  EXPECT_FALSE(unknown.resolved);
  EXPECT_EQ(unknown.value["code"], "application.session_not_found");
  EXPECT_EQ(unknown.value["category"], "invalid_input");

  Answer word = harness.call("export_session_word", export_query("session:unknown"));
  EXPECT_EQ(word.value["code"], "application.session_not_found");

  // Seventeen terms, a1 to a9 and b1 to b8, are more than one query may hold. The code keeps its
  // storage prefix, which shows that the command hands on an error from a lower layer without
  // rewrapping it.
  Answer terms = harness.call("search_sessions",
                              R"({"query":{"text":"a1 a2 a3 a4 a5 a6 a7 a8 a9 b1 b2 b3 b4 b5 b6 b7 b8"}})");
  EXPECT_EQ(terms.value["code"], "storage.search_query_has_too_many_terms");

  // A deleted transcript: the session stays indexed but cannot be opened.
  std::filesystem::remove(harness.store.claude("-home-dev-p1/c-one.jsonl"));
  std::filesystem::remove(harness.store.claude("-home-dev-p1/c-two.jsonl"));
  // Unlike the search, the view needs the transcript on disk. Which error comes depends on the
  // failing read, so only its form is checked: an object that names its component.
  Answer gone = harness.call("get_session_view", R"({"sessionId":")" + session_id + R"("})");
  EXPECT_FALSE(gone.resolved);
  EXPECT_TRUE(gone.value.is_object()) << gone.text;
  EXPECT_EQ(gone.value["component"].is_string(), true);
}

TEST_F(AsyncCommandsTest, UpdateCommandsOnTheWebsiteMethod) {
  Answer check = harness.call("check_for_updates");
  ASSERT_TRUE(check.resolved) << check.text;
  EXPECT_EQ(check.value["phase"], "idle");
  EXPECT_EQ(check.value["up_to_date"], true);
  EXPECT_FALSE(check.value["checked_at_ms"].is_null());
  EXPECT_EQ(harness.feed_requests.load(), 1);
  EXPECT_FALSE(harness.app->events.empty());

  // On this method the backend only checks for updates; fetching and installing are both refused
  // with the same code. The status read afterwards is still the one the check left behind.
  for (std::string_view command : {"download_update", "install_update"}) {
    Answer refused = harness.call(command);
    EXPECT_FALSE(refused.resolved) << command;
    EXPECT_EQ(refused.value["code"], "application.updater_unsupported_platform") << command;
  }
  EXPECT_EQ(harness.call("get_updater_status").value["up_to_date"], true);
}

// The expected error is held as a function and built only when compared. The arguments are an
// owned string because most of them are put together at run time with the session id.
struct DyingCase {
  std::string_view command;
  std::string arguments;
  contracts::StructuredError (*expected)();
};

TEST_F(AsyncCommandsTest, ADyingTaskAnswersItsFamilysTaskFailureAndTheNextCallWorks) {
  const std::vector<DyingCase> cases = {
      {"get_session_view", R"({"sessionId":")" + session_id + R"("})", &session_parse_task_error},
      {"search_sessions", R"({"query":{"text":"parsing limits"}})", &search_task_error},
      {"get_search_hit", R"({"sessionId":")" + session_id + R"(","messageId":"a1"})", &search_task_error},
      {"export_session", export_query(session_id), &export_task_error},
      {"export_session_word", export_query(session_id), &export_task_error},
      {"preview_batch_export", R"({"filter":{"scope":"full_conversation","format":"markdown"}})", &export_task_error},
  };
  for (const DyingCase& c : cases) {
    SCOPED_TRACE(c.command);
    // The tripwire is armed for this one call and disarmed before anything is checked, so that the
    // repeated call below runs the same command with the same arguments and nothing in its way.
    harness.tripwire->armed = true;
    Answer died = harness.call(c.command, c.arguments);
    harness.tripwire->armed = false;
    EXPECT_FALSE(died.resolved);
    // Compares the complete text, so every field and its order must match what the family's
    // function produces. A command answering with another family's error fails here.
    EXPECT_EQ(died.text, contracts::to_json_text(c.expected()));
    EXPECT_EQ(died.value["category"], "internal");
    EXPECT_EQ(died.value["retryable"], true);
    EXPECT_EQ(died.value["details"], json::object());
    EXPECT_TRUE(died.value["evidence"].is_null());

    Answer again = harness.call(c.command, c.arguments);
    EXPECT_TRUE(again.resolved) << again.text.substr(0, 300);
  }
}

// Pins the exact values that callers see. The login and installer errors are not among the cases
// of the dying-task test above, so their codes and messages are checked here alone.
TEST(TaskFailureErrorsTest, FiveFamiliesWithFixedCodesAndMessages) {
  const std::vector<std::tuple<contracts::StructuredError, std::string_view, std::string_view>> cases = {
      {session_parse_task_error(), "application.session_parse_task_failed", "The Session parser stopped unexpectedly"},
      {search_task_error(), "application.search_task_failed", "The local search task stopped unexpectedly"},
      {export_task_error(), "application.export_task_failed", "The Session export stopped unexpectedly"},
      {login_task_error(), "application.desktop_session_task_failed", "The desktop login task stopped unexpectedly"},
      {updater_install_task_error(), "application.updater_install_task_failed", "The update installer task stopped unexpectedly"},
  };
  for (const auto& [error, code, message] : cases) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.component, "application");
    EXPECT_EQ(error.category, contracts::ErrorCategory::Internal);
    EXPECT_EQ(error.severity, contracts::ErrorSeverity::Error);
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.details.dump(), "{}");
    EXPECT_FALSE(error.evidence.has_value());
  }
}

TEST_F(AsyncCommandsTest, ManyBlockingCallsAreInFlightTogether) {
  std::vector<std::future<CommandAnswer>> answers;
  for (int i = 0; i < 8; ++i) {
    // The answer may arrive after this turn of the loop has ended, so the callback shares
    // ownership of the promise. A local promise captured by reference would be gone by then.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(harness.dispatcher->dispatch_command(
        i % 2 ? "search_sessions" : "export_session",
        CommandArguments::json_text(i % 2 ? R"({"query":{"text":"cancel flag"}})" : export_query(session_id)),
        [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); }));
  }
  // Each search replaces the ones sent before it, which may then answer "superseded"; the last
  // one and every export are answered in full.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The time limit turns an answer that never comes into a failure instead of a test that hangs.
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const CommandAnswer answer = answers[i].get();
    // Odd indexes are searches. Numbers 1, 3 and 5 may have been replaced by a later one, but 7 is
    // the last and must resolve, which is what i + 1 < answers.size() makes sure of.
    const bool replaced_search = i % 2 == 1 && i + 1 < answers.size() &&
                                 answer.json.find("\"application.search_superseded\"") != std::string::npos;
    EXPECT_TRUE(answer.resolved || replaced_search) << i << ": " << answer.json.substr(0, 200);
  }
}

}  // namespace
}  // namespace vellumry::commands

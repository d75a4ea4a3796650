// The dispatcher's own paths: the command table, exact name matching, argument decoding with the
// shell's failure strings, unregistered services, and the shape of an operation's error.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <map>

#include "commands/command_fixture.hpp"

namespace vellumry::commands {
namespace {

using testing::Answer;
using testing::CommandHarness;
using testing::json;

// Pins the size of the command table and how its entries are spread over the placements. The three
// counts add up to the total, 27 + 13 + 2 = 42, so adding a command means raising both the total
// and one of the places.
TEST(CommandTableTest, FortyTwoCommandsWithTheirPlaces) {
  std::map<CommandPlacement, int> per_place;
  std::set<std::string_view> names;
  for (const CommandInfo& info : command_table()) {
    ++per_place[info.placement];
    // The set drops repeats, so finding 42 names also shows that no two of them are the same: a
    // table of 42 entries with one repeated name would give 41.
    names.insert(info.name);
    // The bounds are met exactly by real names: "scan_codex" has 10 characters and
    // "list_sidebar_recent_filters" has 27. A shorter or longer new name needs these limits moved.
    EXPECT_GE(info.name.size(), 10u) << info.name;
    EXPECT_LE(info.name.size(), 27u) << info.name;
  }
  EXPECT_EQ(names.size(), 42u);
  EXPECT_EQ(per_place[CommandPlacement::Call], 27);
  EXPECT_EQ(per_place[CommandPlacement::Pool], 13);
  EXPECT_EQ(per_place[CommandPlacement::Task], 2);
}

// Near misses of a real command must be left alone: other letter case, a space before or after, a
// mere prefix, the empty name and a name from outside the table.
TEST(DispatcherTest, ANameMatchesOnlyByteForByte) {
  CommandHarness harness;
  for (std::string_view name : {"Scan_codex", "scan_codex ", " scan_codex", "scan_cod", "",
                                "plugin:dialog|open", "SCAN_CODEX"}) {
    // The two flags check one contract: when `dispatch_command` returns false it has not used the
    // callback, so whoever called it is still free to answer in another way.
    bool responded = false;
    const bool handled = harness.dispatcher->dispatch_command(
        name, CommandArguments::json_text("{}"), [&](CommandAnswer) { responded = true; });
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(responded) << name;
  }
  // No scan was started and no marker written.
  EXPECT_TRUE(harness.threads.pending.empty());
  // The marker is a side effect of scanning, so its absence shows that no near miss was taken for
  // "scan_codex".
  EXPECT_FALSE(std::filesystem::exists(harness.marker()));
}

// The views point at string literals, which live for the whole program, so a case can be copied or
// kept freely.
struct DecodeCase {
  std::string_view command;
  std::string_view arguments;
  // Words the shell's string must contain.
  std::vector<std::string_view> mentions;
};

TEST(DispatcherTest, ArgumentsThatDoNotDecodeAnswerTheShellsStringAndRunNothing) {
  CommandHarness harness;
  // An absent required key reads as "missing" and a present one of the wrong type as "invalid". A
  // null `sessionId` counts as present, hence "invalid", while a body that is null as a whole has
  // no keys, hence "missing". A fault inside a record is reported under the outer key: a bad
  // `limit` in `query` names `query`. Keys match exactly, so `session_id` does not supply
  // `sessionId`.
  const std::vector<DecodeCase> cases = {
      {"get_core_task", "{}", {"missing", "get_core_task", "processingRunId"}},
      {"get_core_task", R"({"processingRunId":5})", {"invalid", "get_core_task", "processingRunId", "integer"}},
      {"get_core_task", R"({"processingRunId":"r","errorLimit":-1})", {"invalid", "get_core_task", "errorLimit"}},
      {"cancel_core_task", "null", {"missing", "processingRunId"}},
      {"list_sidebar_recent_filters", R"({"limitPerKind":-1})", {"invalid", "limitPerKind"}},
      {"list_sidebar_recent_filters", R"({"limitPerKind":2.5})", {"invalid", "limitPerKind"}},
      {"list_sidebar_recent_filters", R"({"limitPerKind":"3"})", {"invalid", "limitPerKind"}},
      {"set_session_favorite", R"({"sessionId":"session:a","isFavorite":"true"})", {"invalid", "isFavorite"}},
      {"set_session_favorite", R"({"isFavorite":true})", {"missing", "sessionId"}},
      {"is_session_favorite", R"({"sessionId":null})", {"invalid", "sessionId", "null"}},
      {"list_sessions", R"({"query":{"limit":"many"}})", {"invalid", "query", "list_sessions"}},
      {"list_sessions", R"({})", {"missing", "query"}},
      {"update_ui_preferences", R"({"preferences":{"theme":"dark"}})", {"invalid", "preferences"}},
      {"start_batch_export", R"({"request":{"output_directory":"/tmp"}})", {"invalid", "request"}},
      {"get_batch_export", R"({"taskId":[]})", {"invalid", "taskId"}},
      {"search_sessions", R"({})", {"missing", "search_sessions", "query"}},
      {"get_session_view", R"({"session_id":"snake case is not the key"})", {"missing", "sessionId"}},
      {"get_search_hit", R"({"sessionId":"s"})", {"missing", "messageId"}},
      {"get_search_hit", R"({"sessionId":"s","messageId":7})", {"invalid", "messageId"}},
      {"open_session_view", R"({"sessionId":"s","count":-1})", {"invalid", "count"}},
      {"get_session_messages", R"({"sessionId":"s","start":0})", {"missing", "observationId"}},
      {"get_session_messages", R"({"sessionId":"s","observationId":"o","start":"0"})", {"invalid", "start"}},
      {"export_session", R"({"query":{"scope":"full_conversation"}})", {"invalid", "query"}},
      {"preview_batch_export", R"({"filter":{"format":"pdf","scope":"full_conversation"}})", {"invalid", "filter"}},
      {"start_desktop_login", R"({"deviceName":"laptop"})", {"missing", "locale"}},
      {"start_desktop_login", R"({"locale":"en","deviceName":7})", {"invalid", "deviceName"}},
  };
  for (const DecodeCase& c : cases) {
    Answer answer = harness.call(c.command, c.arguments);
    EXPECT_FALSE(answer.resolved) << c.command << " " << c.arguments;
    // Decoding failures are a bare JSON string, unlike the object an operation's error gives. The
    // assertion must be fatal, since `get<std::string>` on another type would throw.
    ASSERT_TRUE(answer.value.is_string()) << c.command << " " << c.arguments << ": " << answer.text;
    const std::string text = answer.value.get<std::string>();
    for (std::string_view word : c.mentions) {
      // Only the presence of each word is checked, not the order or the wording around it, so the
      // sentence may change as long as it names these parts.
      EXPECT_NE(text.find(word), std::string::npos) << c.command << " " << c.arguments << ": " << text;
    }
  }
  // The refused favourite change changed nothing.
  EXPECT_EQ(harness.call("is_session_favorite", R"({"sessionId":"session:a"})").value, json(false));
}

TEST(DispatcherTest, ARawByteBodyFailsEveryCommandThatReadsAKeyAndIsIgnoredByTheOthers) {
  CommandHarness harness;
  // Builds fresh arguments for each call, because `call_with` takes them over and moves them into
  // the dispatcher.
  auto bytes = [] { return CommandArguments::bytes({1, 2, 3}); };
  // `limitPerKind` is optional and may be left out of a JSON body, yet a byte body still fails:
  // the command tries to read the key, and bytes have none to look up.
  Answer recents = harness.call_with("list_sidebar_recent_filters", bytes());
  ASSERT_TRUE(recents.value.is_string()) << recents.text;
  EXPECT_NE(recents.value.get<std::string>().find("byte body"), std::string::npos);
  EXPECT_NE(recents.value.get<std::string>().find("limitPerKind"), std::string::npos);

  Answer search = harness.call_with("search_sessions", bytes());
  ASSERT_TRUE(search.value.is_string());
  EXPECT_NE(search.value.get<std::string>().find("byte body"), std::string::npos);

  // These commands read no key, so the form of the body makes no difference to them.
  for (std::string_view command : {"list_recent_runs", "get_ui_preferences", "count_favorite_sessions"}) {
    EXPECT_TRUE(harness.call_with(command, bytes()).resolved) << command;
  }
}

// Half a character (a lone surrogate escape, as a JavaScript string may hold one) in any string
// argument, at the top or inside a record: refused with an error of ours that the interface
// translates, whichever command reads it; a whole pair is an ordinary character.
TEST(DispatcherTest, ALoneSurrogateInAnyTextIsRefusedWithItsOwnCode) {
  CommandHarness harness;
  // Raw literals keep each escape as typed characters, so the JSON decoder meets it and not the
  // C++ compiler. The cases cover a lone first half, a lone second half, two first halves in a row
  // and a first half followed by a letter. The last one puts it in a key beside `query`, which
  // shows that the whole body is looked at.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"search_sessions", R"({"query":{"text":"\ud83d"}})"},
      {"search_sessions", R"({"query":{"text":"tail \udc00","limit":5}})"},
      {"search_sessions", R"({"query":["\ud83d\ud83d"]})"},
      {"get_core_task", R"({"processingRunId":"\ud800"})"},
      {"is_session_favorite", R"({"sessionId":"session:\udfff"})"},
      {"get_session_view", R"({"sessionId":"\ud83dx"})"},
      {"export_session", R"({"query":{"session_id":"s","scope":"full_conversation","message_id":"\ud83d"}})"},
      {"start_desktop_login", R"({"locale":"en","deviceName":"\ude00 laptop"})"},
      {"list_sessions", R"({"query":{"offset":0,"limit":30},"unread":"\ud83d"})"},
  };
  for (const auto& [command, arguments] : cases) {
    Answer answer = harness.call(command, arguments);
    EXPECT_FALSE(answer.resolved) << command << " " << arguments;
    // An object here, where the other decoding failures give a string.
    ASSERT_TRUE(answer.value.is_object()) << command << " " << arguments << ": " << answer.text;
    // `value` with a default does not throw on an absent key; the empty default simply fails the
    // comparison.
    EXPECT_EQ(answer.value.value("code", ""), "application.argument_text_not_unicode") << arguments;
    EXPECT_EQ(answer.value.value("category", ""), "invalid_input");
    // The default is true so that an answer without the key fails as well.
    EXPECT_FALSE(answer.value.value("retryable", true));
  }
  // The pair that makes one emoji, written as escapes, is searched as the emoji it is.
  Answer pair = harness.call("search_sessions", R"({"query":{"text":"\ud83d\ude00 \ud83d\ude00"}})");
  EXPECT_TRUE(pair.resolved) << pair.text;
  // Commands that read no argument ignore it; text that is not JSON stays a raw byte body.
  EXPECT_TRUE(harness.call("list_recent_runs", R"({"x":"\ud83d"})").resolved);
  // One closing brace is left out on purpose. The text is not JSON at all, so it is treated as
  // bytes and gets the string about a byte body instead of the surrogate error.
  Answer broken = harness.call("search_sessions", R"({"query":{"text":"\ud83d"})");
  ASSERT_TRUE(broken.value.is_string()) << broken.text;
  EXPECT_NE(broken.value.get<std::string>().find("byte body"), std::string::npos);
}

TEST(DispatcherTest, OptionalArgumentsMayBeAbsentOrNullAndExtraKeysAreIgnored) {
  CommandHarness harness;
  // A body of null, an empty array or a number has no keys, which for an optional argument is the
  // same as leaving it out.
  for (std::string_view arguments : {"{}", R"({"limitPerKind":null})", "null", "[]", "7"}) {
    Answer answer = harness.call("list_sidebar_recent_filters", arguments);
    EXPECT_TRUE(answer.resolved) << arguments << ": " << answer.text;
    EXPECT_TRUE(answer.value.contains("agents")) << arguments;
  }
  // The extra key holds a nested value to show that its content is not decoded against anything.
  Answer favorite = harness.call("is_session_favorite", R"({"sessionId":"session:x","extra":[1,2]})");
  EXPECT_TRUE(favorite.resolved);
  EXPECT_EQ(favorite.value, json(false));
}

TEST(DispatcherTest, UnregisteredServicesAnswerTheShellsStringNamingTheLabel) {
  // No service is registered, but the dispatcher still knows the names, so each command is handled
  // and fails on its lookup.
  CommandHarness harness(false);
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"get_ui_preferences", "application"},
      {"scan_codex", "application"},
      {"get_session_view", "application"},
      {"get_updater_status", "service"},
      {"install_update", "service"},
      {"get_desktop_session", "session"},
      {"cancel_desktop_login", "session"},
      {"reload_desktop_session", "session"},
  };
  for (const auto& [command, label] : cases) {
    // `get_session_view` needs an id; giving it one makes sure that the failure comes from the
    // absent service and not from a missing argument.
    const std::string arguments = command == "get_session_view" ? R"({"sessionId":"s"})" : "{}";
    Answer answer = harness.call(command, arguments);
    EXPECT_FALSE(answer.resolved) << command;
    ASSERT_TRUE(answer.value.is_string()) << command << ": " << answer.text;
    const std::string text = answer.value.get<std::string>();
    EXPECT_NE(text.find(command), std::string::npos) << text;
    // The label is looked for with its backquotes, so a word such as "session" inside the
    // command's own name cannot satisfy the check.
    EXPECT_NE(text.find("`" + std::string(label) + "`"), std::string::npos) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(harness.marker()));
}

TEST(DispatcherTest, UpdateCommandsWithoutTheShellsHandleNameTheAppLabel) {
  CommandHarness harness;
  // Shares the harness's state, in which the updater is registered, so the null application handle
  // is the only thing this dispatcher lacks.
  CommandDispatcher without_app(DispatcherContext{harness.state, harness.runtime, nullptr, harness.browser});
  std::promise<CommandAnswer> answered;
  ASSERT_TRUE(without_app.dispatch_command("check_for_updates", CommandArguments::json_text("{}"),
                                           [&](CommandAnswer answer) { answered.set_value(answer); }));
  // Waits without a time limit, unlike the harness's `call`: a lost answer would hang here.
  CommandAnswer answer = answered.get_future().get();
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.json.find("`app`"), std::string::npos) << answer.json;
  // The command was refused before it reached the release lookup.
  EXPECT_EQ(harness.feed_requests.load(), 0);
}

TEST(DispatcherTest, AFailingOperationAnswersTheWholeStructuredError) {
  CommandHarness harness;
  // One character above the limit of 256, so it is the shortest text that is refused.
  const std::string long_text(257, 'a');
  Answer answer = harness.call("search_sessions", R"({"query":{"text":")" + long_text + R"("}})");
  EXPECT_FALSE(answer.resolved);
  ASSERT_TRUE(answer.value.is_object()) << answer.text;
  // `rfind` with position 0 can match only at the very start, which makes this a prefix test. It
  // works on the raw text because the parsed object sorts its keys and would lose the order in
  // which they were written.
  EXPECT_EQ(answer.text.rfind(R"({"code":"storage.search_query_too_long","component":"storage","category":"storage","severity":"error",)", 0), 0u)
      << answer.text;
  std::vector<std::string> keys;
  // Collected before the lookups below: `operator[]` on a non-const object adds an absent key with
  // a null value, which would spoil the count.
  for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(answer.value["details"], json::object());
  EXPECT_TRUE(answer.value["evidence"].is_null());
  EXPECT_EQ(answer.value["message"], "Search text must not exceed 256 characters");
}

TEST(DispatcherTest, ACallAcceptedAfterTheRuntimeStoppedIsStillAnswered) {
  CommandHarness harness;
  // Stopped before any command is sent, so work meant for the pool can no longer be taken up.
  harness.runtime->shutdown();
  // `call` itself fails the test when no answer comes, so these lines also show that the callback
  // is used although the task never ran.
  Answer search = harness.call("search_sessions", R"({"query":{"text":"reader"}})");
  EXPECT_FALSE(search.resolved);
  EXPECT_EQ(search.value["code"], "application.search_task_failed") << search.text;
  Answer check = harness.call("check_for_updates");
  EXPECT_FALSE(check.resolved);
  // The two commands report the same condition differently: the search gives a structured error
  // with a code, the update check a plain string.
  EXPECT_TRUE(check.value.is_string()) << check.text;
  // Quick commands do not need the runtime.
  EXPECT_TRUE(harness.call("list_recent_runs").resolved);
}

}  // namespace
}  // namespace vellumry::commands

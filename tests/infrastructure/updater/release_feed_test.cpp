// The release feed: its strict body reader, the version decision, and the request against a
// local server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "infrastructure/updater/release_feed.hpp"
#include "infrastructure/updater/local_http_server.hpp"

namespace vellumry::infrastructure::updater {
namespace {

using tests::updater::LocalHttpServer;

// Tests the feed in three layers: reading the response body, comparing versions, and the whole
// request over a socket. The first two are plain tables of inputs and expected results. The
// request tests start a LocalHttpServer for the answer, point a ReleaseFeedRequest at it and
// compare the outcome, which is an update, no update or a failure. Keeping the last two apart
// matters: an older or unreadable version is no update, while a bad status or body is a failure.
TEST(LatestReleaseResponseReader, AcceptedForms) {
  struct Case {
    std::string_view body;
    // The fields are version, notes, notes_zh and pub_date, in that order; the array form of the
    // body uses the same order.
    LatestReleaseResponse expected;
  };
  const Case cases[] = {
      {R"({"version":"v0.9.0"})", {"v0.9.0", {}, {}, {}}},
      {" \t\r\n{\"pub_date\":\"2026-02-01\",\"notes_zh\":\"修复\",\"notes\":\"Fixes\",\"version\":\"1.0.0\"}\n",
       {"1.0.0", "Fixes", "修复", "2026-02-01"}},
      {R"({"version":"1.0.0","notes":null,"notes_zh":null,"pub_date":null})", {"1.0.0", {}, {}, {}}},
      // Unknown keys are skipped whatever their value, however deep.
      {R"({"url":{"a":[1,{"b":null}],"c":true},"version":"1.0.0","size":12,"x":[[[]]]})",
       {"1.0.0", {}, {}, {}}},
      {R"(["1.0.0","Fixes",null,"2026-02-01"])", {"1.0.0", "Fixes", {}, "2026-02-01"}},
      {R"({"version":""})", {"", {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = parse_latest_release_response(c.body);
    // Asserted because the next line dereferences the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.expected);
  }
}

// Each body breaks one rule of the reader: a missing, null or non-string version, a wrong type in
// an optional field, a repeated key even when it is unknown or its first value was null, text
// after the value, a byte order mark, invalid UTF-8, or an array without exactly four elements.
TEST(LatestReleaseResponseReader, RefusedForms) {
  // 100,000 nested arrays would exhaust the stack of a reader that recursed without a limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string_view bodies[] = {
      "",
      "   ",
      "null",
      R"("1.0.0")",
      "{}",
      R"({"notes":"x"})",
      R"({"version":null})",
      R"({"version":1})",
      R"({"version":"1.0.0","notes":5})",
      R"({"version":"1.0.0","notes_zh":["x"]})",
      R"({"version":"1.0.0","pub_date":{}})",
      R"({"version":"1.0.0","version":"2.0.0"})",
      R"({"version":"1.0.0","notes":null,"notes":"x"})",
      R"({"version":"1.0.0","url":"a","url":"b"})",
      R"({"version":"1.0.0"} {})",
      R"({"version":"1.0.0"}x)",
      R"({"version":"1.0.0",})",
      "{\"version\":\"1.0.0\"}\f",
      "\xEF\xBB\xBF{\"version\":\"1.0.0\"}",
      "{\"version\":\"\xff\"}",
      R"(["1.0.0",null,null])",
      R"(["1.0.0",null,null,null,null])",
      R"([null,null,null,null])",
      R"(["1.0.0",1,null,null])",
      R"(["1.0.0",[],null,null])",
      deep,
  };
  for (const std::string_view body : bodies) {
    // Cut to 60 characters so that a failure on the 200,000-character body stays readable.
    SCOPED_TRACE(body.substr(0, 60));
    EXPECT_FALSE(parse_latest_release_response(body));
  }
}

TEST(ReleaseFeedVersions, NewerOnlyWhenStrictlyHigher) {
  struct Case {
    std::string_view running;
    std::string_view feed;
    bool newer;
  };
  // Numbers compare as numbers, so 0.10.0 is above 0.8.0 and beta.10 above beta.2. A pre-release
  // ranks below its release, a longer pre-release above its own prefix, and a numeric identifier
  // below a textual one, which puts alpha.1 under alpha.beta. Text that is not a full version, on
  // either side, gives no update.
  const Case cases[] = {
      {"0.8.0", "0.9.0", true},
      {"0.8.0", "v0.9.0", true},
      {"0.8.0", "vV0.8.1", true},
      {"v0.8.0", "0.8.0", false},
      {"0.8.0", "0.8.0", false},
      {"0.8.0", "0.7.9", false},
      {"0.8.0", "0.10.0", true},
      {"1.0.0", "1.0.0-beta.1", false},
      {"1.0.0-beta.1", "1.0.0", true},
      {"1.0.0-beta.2", "1.0.0-beta.10", true},
      {"1.0.0-beta", "1.0.0-beta.1", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", false},
      // Build metadata plays no part in precedence (SemVer 2.0.0 section 10): a build of the
      // running version is the same release.
      {"0.8.0", "0.8.0+build.7", false},
      {"0.8.0", "0.8.0+2", false},
      {"0.8.0+2", "0.8.0+10", false},
      {"0.8.0+2", "0.8.0", false},
      {"0.8.0+9", "0.8.0+a", false},
      {"0.8.0+build.7", "0.8.1+build.1", true},
      {"1.0.0-rc.1+b.9", "1.0.0+b.1", true},
      {"0.8.0", "0.9", false},
      {"0.8.0", "latest", false},
      {"0.8.0", "", false},
      {"0.8.0", " 0.9.0", false},
      {"0.8.0", "0.9.0 ", false},
      {"not-a-version", "9.9.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " -> " + std::string(c.feed));
    // The three short texts are markers that show the notes and the date are carried over into the
    // right fields.
    const auto found = newer_release(c.running, {std::string(c.feed), "n", "z", "d"});
    EXPECT_EQ(found.has_value(), c.newer);
    if (found) {
      // The version keeps the feed's own spelling, including a leading v, and the size stays empty
      // because the response has none.
      EXPECT_EQ(*found, (UpdateInfo{std::string(c.feed), "n", "z", "d", std::nullopt}));
    }
  }
}

// Short limits keep the timing cases fast; the client enforces them about once a second.
ReleaseFeedRequest local_request(const LocalHttpServer& server) {
  ReleaseFeedRequest request;
  request.origin = server.origin();
  request.connect_timeout = std::chrono::milliseconds(2000);
  request.header_timeout = std::chrono::milliseconds(300);
  request.body_timeout = std::chrono::milliseconds(300);
  return request;
}

ReleaseFeedOutcome ask(std::string answer, std::string_view running = "0.8.0") {
  // Capturing answer by reference works because the parameter outlives the server, whose
  // destructor joins the thread before ask() returns.
  LocalHttpServer server([&](LocalHttpServer::Connection& connection) { connection.send(answer); });
  return discover_website_update(running, local_request(server));
}

TEST(ReleaseFeedRequestTest, SendsOneGetWithItsHeaders) {
  LocalHttpServer server([](LocalHttpServer::Connection& connection) {
    // 204 means no update, so the outcome is a success holding an empty optional, which equals a
    // default ReleaseFeedOutcome.
    connection.send(LocalHttpServer::response(204, "No Content", ""));
  });
  EXPECT_EQ(discover_website_update("0.8.0", local_request(server)), ReleaseFeedOutcome{});
  const auto requests = server.requests();
  // Exactly one request: the client neither repeats it nor sends a probe first.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(head.rfind("GET /api/v1/desktop/releases/latest HTTP/1.1\r\n", 0), 0u) << head;
  // The leading line break ties the match to the start of a header line.
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Vellumry/0.8.0\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Cookie"), std::string::npos);
  EXPECT_EQ(head.find("Authorization"), std::string::npos);
}

TEST(ReleaseFeedRequestTest, AnswersByStatusAndBody) {
  // Reused with several statuses: since this body offers a newer version, a result without an
  // update must come from the status. The extra download_url also has to be ignored.
  const std::string newer = R"({"version":"v0.9.0","download_url":"https://x.vellumry.example/"})";
  struct Case {
    std::string name;
    std::string answer;
    ReleaseFeedOutcome expected;
  };
  // Redirects count as failures and are not followed, even when the target is the same path. A 203
  // is read like a 200, but a 204 is no update whatever its body says. The truncated case promises
  // 100 bytes and sends 11. The oversized body is valid JSON with a newer version, so only its
  // length of over 2 MiB can make it fail.
  const Case cases[] = {
      {"newer", LocalHttpServer::response(200, "OK", newer),
       UpdateInfo{"v0.9.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"equal", LocalHttpServer::response(200, "OK", R"({"version":"0.8.0","notes":"x"})"),
       std::nullopt},
      {"older", LocalHttpServer::response(200, "OK", R"({"version":"0.7.0"})"), std::nullopt},
      {"unparsable version", LocalHttpServer::response(200, "OK", R"({"version":"latest"})"),
       std::nullopt},
      {"204 with a body", LocalHttpServer::response(204, "No Content", newer), std::nullopt},
      {"other 2xx", LocalHttpServer::response(203, "Non-Authoritative", newer),
       UpdateInfo{"v0.9.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"301", LocalHttpServer::response(301, "Moved", newer, "Location: /elsewhere\r\n"),
       std::unexpected(ReleaseFeedFailure{})},
      {"302", LocalHttpServer::response(302, "Found", "", "Location: /api/v1/desktop/releases/latest\r\n"),
       std::unexpected(ReleaseFeedFailure{})},
      {"404", LocalHttpServer::response(404, "Not Found", newer), std::unexpected(ReleaseFeedFailure{})},
      {"500", LocalHttpServer::response(500, "Error", ""), std::unexpected(ReleaseFeedFailure{})},
      {"not JSON", LocalHttpServer::response(200, "OK", "<html>"), std::unexpected(ReleaseFeedFailure{})},
      {"no version", LocalHttpServer::response(200, "OK", R"({"notes":"x"})"),
       std::unexpected(ReleaseFeedFailure{})},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":",
       std::unexpected(ReleaseFeedFailure{})},
      {"garbage status line", "SPLAT\r\n\r\n", std::unexpected(ReleaseFeedFailure{})},
      {"oversized body",
       LocalHttpServer::response(200, "OK", R"({"version":"0.9.0","pad":")" +
                                                std::string(2 * 1024 * 1024, 'a') + "\"}"),
       std::unexpected(ReleaseFeedFailure{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and port, so no connection carries over to the next one.
    EXPECT_EQ(ask(c.answer), c.expected);
  }
}

TEST(ReleaseFeedRequestTest, TransportFailuresAndTimeLimits) {
  {
    SCOPED_TRACE("no status line in time");
    // The connection is accepted and the request read, so it is the 300 ms header limit that has
    // to end the wait.
    LocalHttpServer server([](LocalHttpServer::Connection& connection) { connection.stall(); });
    EXPECT_FALSE(discover_website_update("0.8.0", local_request(server)).has_value());
  }
  {
    SCOPED_TRACE("headers, then the body stalls");
    LocalHttpServer server([](LocalHttpServer::Connection& connection) {
      // Announces 40 bytes but sends 11, so the client has its headers and must give up on the
      // body.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"version\":");
      connection.stall();
    });
    EXPECT_FALSE(discover_website_update("0.8.0", local_request(server)).has_value());
  }
  {
    SCOPED_TRACE("nobody listening");
    // Taken from a server that is destroyed before the request, so its port no longer has a
    // listener.
    int port = 0;
    { LocalHttpServer closed([](LocalHttpServer::Connection&) {}); port = closed.port(); }
    // Built directly because local_request() needs a running server; the time limits keep their
    // defaults.
    ReleaseFeedRequest request;
    request.origin = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_FALSE(discover_website_update("0.8.0", request).has_value());
  }
  {
    SCOPED_TRACE("not an address");
    ReleaseFeedRequest request;
    // An origin with another scheme has to come back as a failed lookup too.
    request.origin = "ftp://127.0.0.1:1";
    EXPECT_FALSE(discover_website_update("0.8.0", request).has_value());
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::updater

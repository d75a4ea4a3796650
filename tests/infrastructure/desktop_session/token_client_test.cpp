/*
 * Checks the token client in layers: reading a reply and the email in its ID token, judging a
 * status and body, then whole requests over local HTTP. The HTTP tests give a scripted server its
 * replies in order, point a client at its origin, and compare both the result and what the server
 * received. A reply that arrives but is not accepted gives an application error, while a lost or
 * missing answer gives a network one. The environment is shared by the whole process, so the HTTP
 * fixture clears the proxy variables before each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "infrastructure/desktop_session/encoding.hpp"
#include "infrastructure/desktop_session/local_http.hpp"
#include "infrastructure/desktop_session/token_client.hpp"
#include "infrastructure/desktop_session/token_response.hpp"

namespace vellumry::infrastructure::desktop_session::oidc {
namespace {

using namespace std::chrono_literals;
using domain::contracts::ErrorCategory;
using testing::ScriptedHttpServer;

// The caller passes one of these to judge_token_reply as the general failure code of its grant;
// some outcomes replace it with a more specific code.
constexpr const char* kExchange = "application.desktop_session_token_exchange_failed";
constexpr const char* kRefresh = "application.desktop_session_refresh_failed";

// Only the middle part varies. The signature is a fixed word, so these tests show that the email
// is read without checking it.
std::string id_token_with(const std::string& payload_json) {
  return "eyJhbGciOiJub25lIn0." + base64url_encode(payload_json) + ".sig";
}

// A reply both grants accept. Its lifetime of 120 differs from the 3600 used when none is given,
// so a test can tell a value that was read from the default.
const std::string kGood =
    R"({"access_token":"at","refresh_token":"rt","expires_in":120,"token_type":"Bearer",)"
    R"("scope":"openid email desktop.session","id_token":")" +
    id_token_with(R"({"sub":"1","email":"user@vellumry.example"})") + "\"}";

TEST(TokenResponse, StrictReader) {
  EXPECT_TRUE(read_token_response(R"({"access_token":"a","extra":{"deep":[1,2,{}]}})"));
  // The array form goes by position: access token, refresh token, then expires_in. Two to six
  // elements are accepted; the list below refuses one and seven.
  EXPECT_TRUE(read_token_response(R"(["a","r"])"));
  EXPECT_TRUE(read_token_response(R"(["a","r",5,null,"openid","e"])"));
  // This is the largest unsigned 64-bit number and must still fit. A null access token passes too,
  // because the reader checks form only and judge_token_reply decides whether a token is missing.
  EXPECT_TRUE(read_token_response(R"({"access_token":null,"expires_in":18446744073709551615})"));
  // A repeated member is refused instead of letting one value win. expires_in must be plain
  // digits, so even 1e2, a whole number, fails, and so does anything after the closing brace.
  for (const char* bad : {R"({"access_token":"a","access_token":"b"})", R"({"expires_in":"5"})",
                          R"({"expires_in":-1})", R"({"expires_in":1.5})", R"({"expires_in":1e2})",
                          R"({"scope":3})", R"(["a"])", R"(["a","r",1,null,null,null,null])",
                          R"("text")", "null", "{} x", "<html>", ""}) {
    EXPECT_FALSE(read_token_response(bad)) << bad;
  }
  const auto array = read_token_response(R"(["a","r",7])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->expires_in, 7u);
  EXPECT_EQ(array->refresh_token, "r");
}

TEST(TokenResponse, EmailFromIdToken) {
  EXPECT_EQ(email_from_id_token(id_token_with(R"({"email":"a@b.example"})")), "a@b.example");
  // An empty email is still a value, unlike the cases below that yield none.
  EXPECT_EQ(email_from_id_token(id_token_with(R"({"email":""})")), "");
  // The third part may be absent: the payload ends at the second dot or at the end of the text.
  EXPECT_EQ(email_from_id_token("h." + base64url_encode(R"({"email":"x@y"})")), "x@y");
  for (const std::string& none :
       {std::string("no-dot-at-all"), std::string("h.!!!.s"), id_token_with("not json"),
        id_token_with(R"({"email":5})"), id_token_with(R"(["email"])"),
        id_token_with(R"({"sub":"1"})"), std::string("h.Zh.s")}) {
    EXPECT_FALSE(email_from_id_token(none).has_value()) << none;
  }
}

TEST(JudgeTokenReply, ReplyRules) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    const char* failure_code;
    std::string code;  // empty: success
    // The rows that expect success stop at the code and leave these three at their defaults, which
    // the loop does not check for them.
    ErrorCategory category = ErrorCategory::Network;
    bool retryable = true;
    std::string message;
  };
  // The leading comma lets this follow another member. The row without tokens drops it with
  // substr(1), since there the scope comes first in the object.
  const std::string scope = R"(,"scope":"openid email desktop.session")";
  // The same invalid_grant is final for a refresh but retryable for a code, and it is matched by
  // exact case, so Invalid_Grant counts as an ordinary rejection. A 200 without an access token
  // gives the exchange code even when the caller passed the refresh one. A null scope counts as
  // absent, while an empty one grants nothing and fails. Scopes are split at any run of spaces or
  // tabs, in any order, and an extra name such as x does no harm.
  const Case cases[] = {
      {"refresh rejected", 400, R"({"error":"invalid_grant"})", kRefresh,
       "application.desktop_session_refresh_rejected", ErrorCategory::Permission, false,
       "The saved desktop session is no longer valid. Sign in again."},
      {"code rejected", 400, R"({"error":"invalid_grant"})", kExchange, kExchange,
       ErrorCategory::Permission, true, "The login code could not be exchanged"},
      {"other error", 400, R"({"error":"Invalid_Grant"})", kRefresh, kRefresh,
       ErrorCategory::Network, true, "The login server rejected the request"},
      {"empty object", 400, "{}", kExchange, kExchange, ErrorCategory::Network, true,
       "The login server rejected the request"},
      {"html 502", 502, "<html>Bad gateway</html>", kRefresh, kRefresh, ErrorCategory::Network,
       true, "The login server returned an unreadable response"},
      {"redirect", 302, "{}", kExchange, kExchange, ErrorCategory::Network, true,
       "The login server rejected the request"},
      {"string expires_in", 200, R"({"access_token":"a","refresh_token":"r","expires_in":"5")" +
                                     scope + "}",
       kExchange, kExchange, ErrorCategory::Network, true,
       "The login server returned an unreadable response"},
      {"no tokens", 200, "{" + scope.substr(1) + "}", kRefresh, kExchange, ErrorCategory::Network,
       true, "The login server did not return an access token"},
      {"empty access token", 200, R"({"access_token":"","refresh_token":"r")" + scope + "}",
       kExchange, kExchange, ErrorCategory::Network, true,
       "The login server did not return an access token"},
      {"code grant without refresh token", 200, R"({"access_token":"a")" + scope + "}",
       kExchange, kExchange, ErrorCategory::Network, true,
       "The login server did not return a refresh token"},
      // No "scope" means the scope that was asked for (RFC 6749 section 5.1).
      {"no scope", 200, R"({"access_token":"a","refresh_token":"r"})", kExchange, ""},
      {"null scope", 200, R"({"access_token":"a","refresh_token":"r","scope":null})", kRefresh, ""},
      {"empty scope", 200, R"({"access_token":"a","refresh_token":"r","scope":""})", kExchange,
       "application.desktop_session_scope_invalid", ErrorCategory::Permission, false,
       "The login server granted a different set of permissions than this app requested"},
      {"partial scope", 200, R"({"access_token":"a","refresh_token":"r","scope":"openid email"})",
       kExchange, "application.desktop_session_scope_invalid", ErrorCategory::Permission, false,
       "The login server granted a different set of permissions than this app requested"},
      {"scope any order", 200,
       R"({"access_token":"a","refresh_token":"r","scope":"x desktop.session\topenid  email"})",
       kExchange, ""},
      {"error ignored on 200", 200,
       R"({"access_token":"a","refresh_token":"r","error":"invalid_grant")" + scope + "}",
       kRefresh, ""},
  };
  for (const auto& c : cases) {
    const auto result = judge_token_reply(c.status, c.body, c.failure_code);
    if (c.code.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // success.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().debug_string();
      continue;
    }
    // Stops the whole test, because the checks below read an error that a success would not have.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    // The component stays the same for every failed row, even where the category is Network.
    EXPECT_EQ(result.error().component, "application") << c.name;
    EXPECT_EQ(result.error().category, c.category) << c.name;
    EXPECT_EQ(result.error().retryable, c.retryable) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(JudgeTokenReply, TokenSetFields) {
  const auto full = judge_token_reply(200, kGood, kExchange);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "at");
  EXPECT_EQ(full->refresh_token, "rt");
  EXPECT_EQ(full->email, "user@vellumry.example");
  EXPECT_EQ(full->expires_in, 120u);
  EXPECT_TRUE(full->has_id_token);
  const auto bare = judge_token_reply(
      200, R"({"access_token":"a","refresh_token":"r","scope":"openid email desktop.session"})",
      kExchange);
  ASSERT_TRUE(bare);
  // Without expires_in the lifetime falls back to 3600.
  EXPECT_EQ(bare->expires_in, 3600u);
  EXPECT_FALSE(bare->email.has_value());
  EXPECT_FALSE(bare->has_id_token);
  const auto claimless = judge_token_reply(
      200, R"({"access_token":"a","refresh_token":"r","id_token":")" +
               id_token_with(R"({"sub":"1"})") + "\"}",
      kExchange);
  ASSERT_TRUE(claimless);
  // The flag records that an ID token came at all, so it is true here although the token names no
  // email.
  EXPECT_TRUE(claimless->has_id_token);
  EXPECT_FALSE(claimless->email.has_value());
  // A lifetime of zero is a given value and must not turn into the default of 3600. The two
  // literals join before parsing, so the scope reads as the usual three names.
  const auto zero = judge_token_reply(
      200, R"({"access_token":"a","refresh_token":"r","expires_in":0,"scope":"openid email )"
           R"(desktop.session"})",
      kExchange);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->expires_in, 0u);
}

class TokenClientOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests to 127.0.0.1 must never go through a proxy of the machine running the tests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy"}) {
      ::unsetenv(name);
    }
  }

  // Creation is expected to succeed whatever the issuer, even an empty one or text that is no URL;
  // such an issuer fails later, in each request.
  static std::shared_ptr<HttpTokenClient> client_for(const std::string& issuer,
                                                     HttpClientSettings settings = {}) {
    // The null setting supplies the rest of the configuration, such as the client id seen in the
    // forms below; only the issuer is replaced.
    auto config = OidcConfig::from_issuer_setting(nullptr);
    config.issuer = issuer;
    auto client = HttpTokenClient::create(config, std::move(settings));
    EXPECT_TRUE(client.has_value());
    return *client;
  }
};

TEST_F(TokenClientOverHttp, ExchangePostsTheFormAndReadsTheTokens) {
  ScriptedHttpServer server({{ScriptedHttpServer::response(200, kGood)}});
  // A path in the issuer is kept and the endpoint path is appended to it, as the request line
  // below shows.
  auto client = client_for(server.origin() + "/base");
  const auto tokens =
      client->exchange_code("the code", "http://127.0.0.1:5/oauth/callback", "verifier-1");
  ASSERT_TRUE(tokens) << tokens.error().debug_string();
  EXPECT_EQ(tokens->email, "user@vellumry.example");

  const auto received = server.received();
  // Must stop the test on a mismatch, since the first element is read next.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].head.starts_with("POST /base/identity/o/api/token HTTP/1.1\r\n"))
      << received[0].head;
  for (const char* header : {"Accept: application/json\r\n",
                             "Content-Type: application/x-www-form-urlencoded\r\n",
                             "User-Agent: Vellumry/0.8.0\r\n"}) {
    EXPECT_NE(received[0].head.find(header), std::string::npos) << header;
  }
  // The whole body is compared, so field order counts as well. Form encoding turns the space in
  // the code into a plus, and each colon and slash of the redirect address into %3A and %2F.
  EXPECT_EQ(received[0].body,
            "grant_type=authorization_code&code=the+code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Foauth%2Fcallback"
            "&client_id=vellumry-desktop&code_verifier=verifier-1");
}

TEST_F(TokenClientOverHttp, RefreshAndRevokeForms) {
  // Replies are used up in request order: the first answers the refresh, the second and third the
  // two revokes.
  ScriptedHttpServer server({{ScriptedHttpServer::response(400, R"({"error":"invalid_grant"})")},
                             {ScriptedHttpServer::response(200, "not json at all")},
                             {ScriptedHttpServer::response(400, "{}")}});
  auto client = client_for(server.origin());
  // The slash in the token shows that it is encoded: rt/1 must arrive as rt%2F1.
  const auto refreshed = client->refresh("rt/1");
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().code, "application.desktop_session_refresh_rejected");
  EXPECT_TRUE(client->revoke("rt/1").has_value());  // 200 whatever the body
  const auto revoked = client->revoke("rt/1");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code, "application.desktop_session_revoke_failed");

  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].body, "grant_type=refresh_token&refresh_token=rt%2F1&client_id=vellumry-desktop");
  EXPECT_TRUE(received[1].head.starts_with("POST /identity/o/api/revoke HTTP/1.1\r\n"));
  EXPECT_EQ(received[1].body, "token=rt%2F1&token_type_hint=refresh_token&client_id=vellumry-desktop");
}

TEST_F(TokenClientOverHttp, ARefreshReplyWithoutRefreshTokenKeepsTheOneSent) {
  // Both replies lack a refresh token and a scope. The missing scope passes as the one requested,
  // so the refresh token alone decides the two outcomes.
  ScriptedHttpServer server({{ScriptedHttpServer::response(200, R"({"access_token":"at-2"})")},
                             {ScriptedHttpServer::response(200, R"({"access_token":"at-3"})")}});
  auto client = client_for(server.origin());
  const auto refreshed = client->refresh("rt-kept");
  ASSERT_TRUE(refreshed) << refreshed.error().debug_string();
  EXPECT_EQ(refreshed->access_token, "at-2");
  EXPECT_EQ(refreshed->refresh_token, "rt-kept");
  EXPECT_FALSE(refreshed->has_id_token);
  // The code grant has no token to keep: the session would have none.
  const auto exchanged = client->exchange_code("c", "r", "v");
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error().message, "The login server did not return a refresh token");
}

TEST_F(TokenClientOverHttp, AClearTextIssuerIsRefusedBeforeAnythingIsSent) {
  // The local server stands in as the machine's HTTP proxy: a request to the issuer would reach
  // it, carrying the code, the verifier or the refresh token in clear text.
  ScriptedHttpServer proxy({{ScriptedHttpServer::response(200, kGood)},
                            {ScriptedHttpServer::response(200, kGood)},
                            {ScriptedHttpServer::response(200, kGood)}});
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  // Clear text is accepted for the loopback address, which the other tests here use. A private
  // address, a host name that merely begins like loopback, and another scheme on loopback itself
  // are all refused.
  for (const std::string issuer : {"http://accounts.attacker.example", "http://10.0.0.8",
                                   "http://127.0.0.1.attacker.example", "ftp://127.0.0.1"}) {
    auto client = client_for(issuer);
    const auto exchanged =
        client->exchange_code("code", "http://127.0.0.1:5/oauth/callback", "verifier");
    const auto refreshed = client->refresh("refresh-token");
    const auto revoked = client->revoke("refresh-token");
    // All three must have failed before their errors are read; a single success makes the
    // condition true and stops the test.
    ASSERT_FALSE(exchanged || refreshed || revoked) << issuer;
    for (const auto& error : {exchanged.error(), refreshed.error(), revoked.error()}) {
      EXPECT_EQ(error.code, "application.desktop_session_issuer_invalid") << issuer;
    }
  }
  ::unsetenv("http_proxy");
  // Checked once after all twelve calls, three for each of four issuers: not one of them may have
  // got as far as the proxy.
  EXPECT_TRUE(proxy.received().empty());
}

TEST_F(TokenClientOverHttp, RedirectIsNotFollowed) {
  // One reply is scripted, for the one request expected. Its two-byte body matches the
  // Content-Length, so the reply is complete and is judged by its status.
  ScriptedHttpServer server({{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}"}});
  auto client = client_for(server.origin());
  const auto tokens = client->exchange_code("c", "r", "v");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message, "The login server rejected the request");
  // A second request would mean that the client had gone on to the Location.
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(TokenClientOverHttp, NoAnswerIsUnreachable) {
  std::uint16_t closed_port = 0;
  {
    // Borrows a port the system had free. The server is gone at the end of the block, so a
    // connection to that port finds nobody listening.
    ScriptedHttpServer gone({{""}});
    closed_port = gone.port();
  }
  // An issuer with no host to connect to ends like a closed port, and not with the issuer_invalid
  // code of the clear-text test.
  for (const std::string& issuer :
       {"http://127.0.0.1:" + std::to_string(closed_port), std::string(""),
        std::string("file:///etc"), std::string("not a url")}) {
    auto client = client_for(issuer);
    const auto tokens = client->refresh("r");
    ASSERT_FALSE(tokens) << issuer;
    EXPECT_EQ(tokens.error().code, "network.desktop_session_unreachable") << issuer;
    EXPECT_EQ(tokens.error().component, "network");
    EXPECT_EQ(client->revoke("r").error().code, "network.desktop_session_unreachable");
  }
}

TEST_F(TokenClientOverHttp, ATokenRequestWhoseAnswerIsLostIsSentOnce) {
  // The service answers a refresh on a connection that it keeps open, then reads the next request
  // and closes without answering. Whichever request that is, it reaches the service once and the
  // lost answer reads as unreachable: a code or a refresh token sent again would be refused, or
  // taken for a stolen token.
  const std::string kept_open = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(kGood.size()) +
                                "\r\n\r\n" + kGood;
  // The code of each operation's error; empty when it succeeded.
  using Operation = std::function<std::string(HttpTokenClient&)>;
  const auto code_of = [](const auto& result) { return result ? std::string() : result.error().code; };
  const std::pair<const char*, Operation> operations[] = {
      {"exchange", [&](HttpTokenClient& client) { return code_of(client.exchange_code("c", "r", "v")); }},
      {"refresh", [&](HttpTokenClient& client) { return code_of(client.refresh("rt")); }},
      {"revoke", [&](HttpTokenClient& client) { return code_of(client.revoke("rt")); }},
  };
  for (const auto& [name, operation] : operations) {
    // The first reply leaves the connection open; the second is empty, so the next request is read
    // and the connection then closes without an answer.
    ScriptedHttpServer server({{kept_open, false, true}, {""}});
    auto client = client_for(server.origin());
    // This refresh sets up the open connection that the operation under test can reuse. HTTP
    // libraries commonly resend a request when a reused connection dies unanswered, which is what
    // must not happen here.
    ASSERT_TRUE(client->refresh("rt").has_value()) << name;
    EXPECT_EQ(operation(*client), "network.desktop_session_unreachable") << name;
    const auto received = server.received();
    // Two are expected: the opening refresh and a single attempt at the operation. A third would
    // be a resend.
    ASSERT_EQ(received.size(), 2u) << name << ": the service saw the request more than once";
  }
}

TEST_F(TokenClientOverHttp, StalledHeadIsUnreachableAndStalledBodyIsUnreadable) {
  HttpClientSettings settings;
  // Short limits keep the test quick, as both servers below stall on purpose.
  settings.request_timeout = 300ms;
  settings.body_timeout = 300ms;
  {
    // Nothing is sent, not even a status line, so there is no reply to judge and the failure
    // counts as a network one.
    ScriptedHttpServer server({{"", true}});
    const auto tokens = client_for(server.origin(), settings)->exchange_code("c", "r", "v");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().code, "network.desktop_session_unreachable");
  }
  {
    // The head promises 100 bytes and 8 arrive. The status is already known, so the failure
    // belongs to the exchange and not to the network.
    ScriptedHttpServer server(
        {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"access", true}});
    const auto tokens = client_for(server.origin(), settings)->exchange_code("c", "r", "v");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().code, kExchange);
    EXPECT_EQ(tokens.error().message, "The login server returned an unreadable response");
  }
}

TEST_F(TokenClientOverHttp, OversizedBodyIsUnreadable) {
  HttpClientSettings settings;
  // The body is 1000 spaces followed by a good reply. JSON allows leading spaces, so it would be
  // accepted if read whole, and the limit of 64 bytes alone makes it fail.
  settings.max_body_bytes = 64;
  ScriptedHttpServer server({{ScriptedHttpServer::response(200, std::string(1000, ' ') + kGood)}});
  const auto tokens = client_for(server.origin(), settings)->refresh("r");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().code, kRefresh);
  EXPECT_EQ(tokens.error().message, "The login server returned an unreadable response");
}

TEST(UnavailableTokenClient, EveryOperationFails) {
  UnavailableTokenClient client;
  // The braces copy each error, so the copies outlive the temporary results they came from. All
  // three operations must report the same failure, which is internal yet retryable.
  for (const auto& error : {client.exchange_code("c", "r", "v").error(),
                            client.refresh("r").error(), client.revoke("r").error()}) {
    EXPECT_EQ(error.code, "application.desktop_session_http_client_failed");
    EXPECT_EQ(error.category, ErrorCategory::Internal);
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.message, "The desktop login client could not start");
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::desktop_session::oidc

/*
 * Checks the pieces from which a sign-in address is built, then the address itself. The early
 * tests cover random tokens, challenges and the base64 and form codecs; the next ones cover how
 * settings, language tags and host names are normalised. The authorize_url tests then combine
 * these: a configuration with a chosen issuer goes in, and either an exact query string or an
 * issuer error comes out. The last test covers the loopback host rule by itself. Apart from the
 * random tokens and the machine's own device name, the inputs are fixed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "infrastructure/desktop_session/encoding.hpp"
#include "infrastructure/desktop_session/oidc.hpp"
#include "infrastructure/desktop_session/oidc_config.hpp"
#include "infrastructure/desktop_session/pkce.hpp"

namespace vellumry::infrastructure::desktop_session {
namespace {

// True when no character falls outside the URL-safe alphabet. Padding "=" is outside it and so
// fails, while an empty string passes, which is why callers check the length as well.
bool is_base64url(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Pkce, ReproducesTheRfc7636AppendixBExample) {
  EXPECT_EQ(pkce::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAndStatesAreFreshUnpaddedBase64url) {
  // Verifiers and states share one set, so a repeat within either kind or across the two makes an
  // insert fail.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto pair = pkce::generate_pkce();
    ASSERT_TRUE(pair.has_value());
    // Unpadded base64 carries 6 bits per character, so 32 bytes (256 bits) need 43 characters. The
    // challenge has the same length because a SHA-256 digest is also 32 bytes.
    EXPECT_EQ(pair->verifier.size(), 43u);
    EXPECT_EQ(pair->challenge.size(), 43u);
    EXPECT_TRUE(is_base64url(pair->verifier)) << pair->verifier;
    EXPECT_TRUE(is_base64url(pair->challenge));
    EXPECT_EQ(pair->challenge, pkce::s256_challenge(pair->verifier));
    auto state = pkce::random_url_token(16);
    ASSERT_TRUE(state.has_value());
    // 16 bytes are 128 bits, which need 22 characters without padding.
    EXPECT_EQ(state->size(), 22u);
    EXPECT_TRUE(is_base64url(*state));
    EXPECT_TRUE(seen.insert(pair->verifier).second);
    EXPECT_TRUE(seen.insert(*state).second);
  }
}

TEST(Encoding, Base64urlOfRfc4648Vectors) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  EXPECT_EQ(base64url_encode("foob"), "Zm9vYg");
  // The bits of FB FF split into 62, 63 and 60 (the last four bits padded with two zeros), giving
  // "-", "_" and "8". This reaches both characters in which the URL-safe alphabet differs from the
  // standard one.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Encoding, CanonicalBase64DecodeRefusesSloppyInput) {
  EXPECT_EQ(base64_decode_canonical("Zm9vYg=="), "foob");
  EXPECT_EQ(base64_decode_canonical("Zm9vYmE="), "fooba");
  EXPECT_EQ(base64_decode_canonical(""), "");
  // The first two have correct length and padding but non-zero leftover bits: "Zm9vYg==" is the
  // canonical spelling of "foob", and "h" differs from "g" only in bits that decoding would drop.
  // The rest have misplaced or missing padding, or a character of the URL-safe alphabet.
  for (const char* bad : {"Zm9vYh==", "Zm9vYmF=", "Zm9v=mE=", "Zm9", "Zm9vY===", "Zm9-", "Zg=a"}) {
    EXPECT_FALSE(base64_decode_canonical(bad).has_value()) << bad;
  }
}

TEST(Encoding, FormDecodingFollowsTheUrlStandard) {
  // The empty piece between "&&" gives no pair, a bare "c" gets an empty value, "=x" gets an empty
  // name, the malformed "%zz" stays as text, and the invalid UTF-8 byte FF becomes U+FFFD.
  const auto pairs = form_urldecode("a=1+2&&b=%41%zz&c&=x&d=%E4%B8%AD&e=%FF");
  const FormPairs expected = {{"a", "1 2"}, {"b", "A%zz"}, {"c", ""},
                              {"", "x"},    {"d", "中"},    {"e", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(form_urlencode({{"k y", "a/b:c*-._~é"}}), "k+y=a%2Fb%3Ac*-._%7E%C3%A9");
}

TEST(OidcConfig, IssuerSettingRules) {
  struct Case {
    const char* value;
    std::string issuer;
  };
  // An unset, empty or non-UTF-8 value falls back to the default issuer. Otherwise only trailing
  // slashes are removed, so "///" ends up empty instead of falling back, and surrounding spaces
  // stay.
  const Case cases[] = {
      {nullptr, std::string(kDefaultIssuer)},
      {"", std::string(kDefaultIssuer)},
      {"\xff\xfe", std::string(kDefaultIssuer)},
      {"https://id.vellumry.example/", "https://id.vellumry.example"},
      {"https://id.vellumry.example/base//", "https://id.vellumry.example/base"},
      {"https://a.example/x/y///", "https://a.example/x/y"},
      {"///", ""},
      {" https://id.vellumry.example ", " https://id.vellumry.example "},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    const auto config = OidcConfig::from_issuer_setting(c.value);
    EXPECT_EQ(config.issuer, c.issuer) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(config.client_id, "vellumry-desktop");
    EXPECT_EQ(config.scopes, (std::vector<std::string>{"openid", "email", "desktop.session"}));
    EXPECT_EQ(config.timeout, std::chrono::seconds(600));
  }
  EXPECT_FALSE(kDefaultIssuer.ends_with('/'));
  EXPECT_TRUE(kDefaultIssuer.starts_with("https://"));
}

TEST(OidcConfig, AuthorizeLanguage) {
  // Chinese is chosen only for "zh" alone or with a mainland or simplified subtag; "zh-TW", the
  // cut-off "zh-c" and "zhx" all fall back to English.
  for (const char* en : {"", "en", "fr", "zh-TW", "zh-c", "zhx", "en-US"}) {
    EXPECT_EQ(authorize_language(en), "en") << en;
  }
  // Letter case is ignored, "_" counts as "-", and further subtags such as "-CN" or "_x" do not
  // change the answer.
  for (const char* zh : {"zh", "ZH", "zh_CN", "zh-cn", "zh-Hans-CN", "zh-hans", "ZH_cn_x"}) {
    EXPECT_EQ(authorize_language(zh), "zh-cn") << zh;
  }
}

TEST(OidcConfig, DeviceNameFromHostName) {
  EXPECT_EQ(device_name_from_host_name("  build-box \n"), "build-box");
  EXPECT_EQ(device_name_from_host_name(" \t "), "This computer");
  EXPECT_EQ(device_name_from_host_name(""), "This computer");
  EXPECT_EQ(device_name_from_host_name(std::string(100, 'h')), std::string(80, 'h'));
  // Scalar values, not bytes: 85 three-byte characters are cut to 80 of them.
  std::string wide;
  for (int i = 0; i < 85; ++i) wide += "中";
  EXPECT_EQ(device_name_from_host_name(wide).size(), 80u * 3);
  EXPECT_EQ(device_name_from_host_name("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(default_device_name().empty());
}

// Sets the issuer after the configuration is built, so from_issuer_setting cannot trim it or swap
// in the default. Empty and malformed issuers thus reach authorize_url unchanged.
OidcConfig config_with(std::string issuer) {
  auto config = OidcConfig::from_issuer_setting(nullptr);
  config.issuer = std::move(issuer);
  return config;
}

TEST(AuthorizeUrl, PairsInOrderAndFormEncoded) {
  const auto url = oidc::authorize_url(config_with("https://ID.Vellumry.example/base"), "zh_CN",
                                       "http://127.0.0.1:51234/oauth/callback", "st4te",
                                       "ch4llenge", "My Laptop");
  ASSERT_TRUE(url.has_value()) << url.error().code;
  // The host is lowercased while the issuer's own path is kept. The language appears twice in
  // different forms: "zh-cn" as a path segment and "zh-CN" in ui_locales.
  EXPECT_EQ(url->text,
            "https://id.vellumry.example/base/zh-cn/oauth/authorize/?response_type=code"
            "&client_id=vellumry-desktop"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2Foauth%2Fcallback"
            "&scope=openid+email+desktop.session&state=st4te&code_challenge=ch4llenge"
            "&code_challenge_method=S256&ui_locales=zh-CN&device_name=My+Laptop");
}

TEST(AuthorizeUrl, EmptyDeviceNameSendsNoPair) {
  const auto url = oidc::authorize_url(config_with("https://id.vellumry.example"), "en",
                                       "http://127.0.0.1:1/oauth/callback", "s", "c", "");
  ASSERT_TRUE(url.has_value());
  // The device name would be the last pair, so ending at ui_locales shows that it was left out
  // altogether, not sent empty.
  EXPECT_TRUE(url->text.ends_with("&code_challenge_method=S256&ui_locales=en")) << url->text;
  EXPECT_TRUE(url->text.starts_with("https://id.vellumry.example/en/oauth/authorize/?"));
}

TEST(AuthorizeUrl, IssuerMustFormAnAbsoluteUrl) {
  // These have no scheme, a space inside the host, or an unclosed IPv6 bracket. Trying again
  // cannot help, so the error must not be retryable.
  for (const char* issuer : {"", "id.vellumry.example", "/relative", "https://a b", "https://[::1"}) {
    const auto url = oidc::authorize_url(config_with(issuer), "en",
                                         "http://127.0.0.1:1/oauth/callback", "s", "c", "d");
    ASSERT_FALSE(url.has_value()) << issuer;
    EXPECT_EQ(url.error().code, "application.desktop_session_issuer_invalid");
    EXPECT_EQ(url.error().category, domain::contracts::ErrorCategory::InvalidInput);
    EXPECT_FALSE(url.error().retryable);
  }
  // The parser's clean-up drops surrounding spaces.
  EXPECT_TRUE(oidc::authorize_url(config_with(" https://id.vellumry.example"), "en", "r", "s", "c",
                                  "d"));
}

TEST(AuthorizeUrl, IssuerMustKeepTheSecretsOffClearText) {
  // https anywhere; http only to this machine, as local tests use it.
  for (const char* issuer :
       {"https://id.vellumry.example", "HTTPS://ID.VELLUMRY.EXAMPLE:8443/base",
        "http://127.0.0.1:8080", "http://127.45.6.7", "http://localhost:9000", "http://[::1]:9"}) {
    EXPECT_TRUE(oidc::authorize_url(config_with(issuer), "en", "r", "s", "c", "d")) << issuer;
  }
  for (const char* issuer :
       {"http://accounts.attacker.example", "ftp://accounts.vellumry.example",
        "ws://id.vellumry.example", "http://10.0.0.8", "http://128.0.0.1",
        "http://127.0.0.1.attacker.example", "http://localhost.attacker.example",
        "http://[::2]", "file://localhost/etc"}) {
    const auto url = oidc::authorize_url(config_with(issuer), "en", "r", "s", "c", "d");
    ASSERT_FALSE(url.has_value()) << issuer;
    EXPECT_EQ(url.error().code, "application.desktop_session_issuer_invalid") << issuer;
  }
}

TEST(Url, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.255.255.254", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // An IPv4 host needs exactly four parts of 0 to 255 with no sign or trailing dot, and the IPv6
  // form needs its brackets.
  for (const char* host : {"", "127.0.0", "127.0.0.1.", "127.0.0.256", "127.0.0.1.5", "127..0.1",
                           "0.0.0.0", "1.127.0.0", "localhost.", "[::2]", "::1", "+127.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::desktop_session

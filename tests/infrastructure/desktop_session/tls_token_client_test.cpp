// The token client over real TLS: a one-connection HTTPS server on 127.0.0.1 with a self-signed
// certificate made in memory for the test.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "infrastructure/desktop_session/local_http.hpp"
#include "infrastructure/desktop_session/token_client.hpp"

namespace vellumry::infrastructure::desktop_session::oidc {
namespace {

// OpenSSL objects must go back through their own free functions, so each owner below pairs its
// pointer with one of these. unique_ptr skips the deleter for a null pointer.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// A self-signed certificate for the IP address 127.0.0.1.
std::pair<std::unique_ptr<EVP_PKEY, KeyDeleter>, std::unique_ptr<X509, CertDeleter>>
make_certificate() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3, the one that may carry the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Both offsets are seconds from now: the certificate became valid a minute ago and expires in an
  // hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This pointer belongs to the certificate, so the entry is added in place and nothing is freed.
  // The issuer is copied from it afterwards and must follow the entry, or it would stay empty.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The clients connect by IP address, which TLS checks against an IP entry of the subject
  // alternative name. CA:TRUE lets the certificate act as its own authority when it is the trusted
  // root.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it at the
    // end.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The signature covers every field set above, so it comes last. The key is the one inside the
  // certificate, which makes it self-signed.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {std::move(key), std::move(cert)};
}

// Serves a single connection on its own thread. The thread stops adding to received_ before it
// writes the reply, so a test reads received() after its client call has returned.
class TlsServer {
 public:
  TlsServer(EVP_PKEY* key, X509* cert, std::string reply)
      : reply_(std::move(reply)), context_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(context_.get(), cert);
    SSL_CTX_use_PrivateKey(context_.get(), key);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one at bind; getsockname then writes it back
    // into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last because serve_one uses the listener and the context. A client that connects
    // before accept runs waits in the listen queue.
    thread_ = std::thread([this] { serve_one(); });
  }
  ~TlsServer() {
    // Unblocks accept when no client came.
    ::shutdown(listener_, SHUT_RDWR);
    // The thread must be finished before the descriptor and the members it uses go away;
    // destroying a std::thread that is still joinable would also end the process.
    thread_.join();
    ::close(listener_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string received() const { return received_; }

 private:
  void serve_one() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client that goes silent makes a read fail after five seconds, so the join in the
    // destructor cannot wait forever on it.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate breaks off the handshake, so nothing is read and
    // received_ stays empty.
    if (SSL_accept(ssl) == 1) {
      char buffer[4096];
      // Head and body may arrive in separate reads, so both marks are awaited. A refresh form has
      // no code_verifier and would end the loop only by a close or the timeout.
      while (received_.find("\r\n\r\n") == std::string::npos ||
             received_.find("code_verifier=") == std::string::npos) {
        const int count = SSL_read(ssl, buffer, sizeof buffer);
        if (count <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(count));
      }
      SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand over the descriptor, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
  }

  std::string reply_;
  std::unique_ptr<SSL_CTX, ContextDeleter> context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

class TokenClientOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    auto [key, cert] = make_certificate();
    key_ = std::move(key);
    cert_ = std::move(cert);
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    ca_file_ = std::filesystem::temp_directory_path() /
               ("vellumry-tls-" + std::to_string(::getpid()) + ".pem");
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, cert_.get());
    std::fclose(out);
  }
  void TearDown() override { std::filesystem::remove(ca_file_); }

  std::shared_ptr<HttpTokenClient> client(const std::string& issuer, bool trust) const {
    auto config = OidcConfig::from_issuer_setting(nullptr);
    config.issuer = issuer;
    HttpClientSettings settings;
    // Without this the client is never told of the certificate, and a self-signed one has no other
    // authority to vouch for it.
    if (trust) settings.ca_file = ca_file_.string();
    return *HttpTokenClient::create(config, settings);
  }

  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
  std::unique_ptr<X509, CertDeleter> cert_;
  std::filesystem::path ca_file_;
};

// Holds what the code grant needs to succeed: an access token, a refresh token and all three
// scopes.
const std::string kReply = testing::ScriptedHttpServer::response(
    200, R"({"access_token":"tls-at","refresh_token":"tls-rt","scope":"openid email desktop.session"})");

TEST_F(TokenClientOverTls, ExchangeOverTrustedTls) {
  TlsServer server(key_.get(), cert_.get(), kReply);
  const auto tokens = client(server.origin(), true)->exchange_code("c", "r", "v");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().debug_string();
  EXPECT_EQ(tokens->access_token, "tls-at");
  EXPECT_TRUE(server.received().starts_with("POST /identity/o/api/token HTTP/1.1\r\n"));
}

TEST_F(TokenClientOverTls, UntrustedCertificateIsUnreachable) {
  TlsServer server(key_.get(), cert_.get(), kReply);
  const auto tokens = client(server.origin(), false)->exchange_code("c", "r", "v");
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error().code, "network.desktop_session_unreachable");
  // The handshake failed before any request was read, so the code and the verifier never reached
  // the server.
  EXPECT_EQ(server.received(), "");
}

}  // namespace
}  // namespace vellumry::infrastructure::desktop_session::oidc

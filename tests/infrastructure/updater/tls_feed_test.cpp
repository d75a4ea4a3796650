// The release feed over TLS, against `openssl s_server` on 127.0.0.1 with a self-signed
// certificate: trusted through the CA option it answers, untrusted it is a failed lookup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "infrastructure/updater/release_feed.hpp"

namespace vellumry::infrastructure::updater {
namespace {

namespace fs = std::filesystem;

// One s_server child serving files of `root` ("-WWW"); ended by its pid.
class TlsFileServer {
 public:
  // Forks the child with its standard output on a pipe and reads that pipe until the child names
  // its port. When any step fails, port_ stays 0, which the test checks before it connects.
  explicit TlsFileServer(const fs::path& root) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, STDERR_FILENO);
      ::close(out[0]);
      // The certificate names and the served paths are relative, so the child must run inside
      // root. _exit leaves without running the exit handlers inherited from the test process.
      if (::chdir(root.c_str()) != 0) ::_exit(127);
      ::execlp("openssl", "openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert",
               "cert.pem", "-key", "key.pem", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* stream = ::fdopen(out[0], "r");
    char line[256];
    // Blocks until the ACCEPT line or the end of the output; the parent closed its write end
    // above, so a child that dies ends the loop.
    while (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
      const std::string text(line);
      if (text.rfind("ACCEPT ", 0) == 0) {
        port_ = std::stoi(text.substr(text.rfind(':') + 1));
        break;
      }
    }
    // Kept open while the child runs, because its later output would otherwise hit a closed pipe.
    stdout_ = stream;
  }
  ~TlsFileServer() {
    // The check matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ != nullptr) std::fclose(stdout_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* stdout_ = nullptr;
};

TEST(ReleaseFeedTls, TrustedCertificateAnswersUntrustedFails) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  // The process id keeps parallel runs apart.
  const fs::path root = fs::temp_directory_path() / ("vellumry-updater-tls-" + std::to_string(::getpid()));
  fs::create_directories(root / "api/v1/desktop/releases");
  // The path mirrors the feed's URL path, and the temporary stream is flushed and closed at the
  // end of this statement.
  std::ofstream(root / "api/v1/desktop/releases/latest") << R"({"version":"0.9.0"})";
  const std::string make_cert =
      "cd '" + root.string() +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem"
      " -out cert.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);

  {
    TlsFileServer server(root);
    ASSERT_GT(server.port(), 0);
    ReleaseFeedRequest request;
    request.origin = "https://127.0.0.1:" + std::to_string(server.port());
    // A self-signed certificate is its own issuer, so the same file serves as the CA.
    request.ca_file = (root / "cert.pem").string();
    const ReleaseFeedOutcome trusted = discover_website_update("0.8.0", request);
    ASSERT_TRUE(trusted.has_value());
    // The outer value says the lookup worked, the inner one that it found an update.
    ASSERT_TRUE(trusted->has_value());
    EXPECT_EQ((*trusted)->version, "0.9.0");

    // Same server and same address, so only the missing trust can make this lookup fail.
    request.ca_file.reset();
    EXPECT_FALSE(discover_website_update("0.8.0", request).has_value());
  }
  // Runs after the block above has ended the child that works in this directory.
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellumry::infrastructure::updater

/*
 * Checks how SystemBrowser starts an external program to open an address. Most tests replace the
 * real openers with small shell commands whose effect shows up in a temporary file, so no browser
 * is needed. They cover the address passed on, what counts as success, the error when nothing can
 * be started, and which addresses are refused beforehand. One test changes PATH for the whole
 * process while it runs the default openers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "infrastructure/desktop_session/browser.hpp"

namespace vellumry::infrastructure::desktop_session {
namespace {

// Polls up to 200 times with 10 ms pauses, about two seconds, because the opener runs as a
// separate process and may write after open has returned. Gives an empty string if nothing
// appears.
std::string read_when_written(const std::filesystem::path& path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(SystemBrowser, HandsTheAddressToTheOpenerAsItsLastOperand) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("vellumry-browser-" + std::to_string(::getpid()));
  // A file left under the same process id would otherwise be read as this run's answer.
  std::filesystem::remove(file);
  // The opener writes its last argument where the test can see it.
  SystemBrowser browser({{"sh", "-c", "printf %s \"$1\" > \"$0\"", file.string()}});
  // With "sh -c", the operand after the script becomes $0 (the file) and the appended address
  // becomes $1. The "&" and "$(x)" would be changed if the address were ever pasted into a shell
  // command line.
  const std::string address = "https://id.vellumry.example/en/oauth/authorize/?a=1&b=$(x)";
  ASSERT_TRUE(browser.open(address).has_value());
  EXPECT_EQ(read_when_written(file), address);
  std::filesystem::remove(file);
}

TEST(SystemBrowser, AnOpenerThatFailsAfterStartingCountsAsSuccess) {
  // "false" starts normally and then exits with status 1, so only the start decides the result.
  SystemBrowser browser({{"false"}});
  EXPECT_TRUE(browser.open("https://vellumry.example/").has_value());
}

TEST(SystemBrowser, NoStartableOpenerIsAnError) {
  // One opener is a missing absolute path, the other a bare name to be looked up in PATH; the
  // error comes only after both have failed to start.
  SystemBrowser missing({{"/nonexistent/opener"}, {"vellumry-no-such-opener"}});
  const auto result = missing.open("https://vellumry.example/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "application.desktop_session_browser_open_failed");
  EXPECT_EQ(result.error().category, domain::contracts::ErrorCategory::Io);
  EXPECT_TRUE(result.error().retryable);
  EXPECT_EQ(result.error().message, "The system browser could not be opened");

  // The production openers with an empty search path.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "", 1);
  // PATH is put back before the result is asserted, so a failed assertion cannot leave later tests
  // with an empty search path.
  const auto default_result = SystemBrowser().open("https://vellumry.example/");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(default_result.has_value());
  EXPECT_EQ(default_result.error().code, "application.desktop_session_browser_open_failed");
}

TEST(SystemBrowser, OnlyWebAddressesReachTheOpener) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("vellumry-browser-refused-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  // An opener that leaves a mark whenever it is started.
  SystemBrowser browser({{"sh", "-c", "touch \"$0\"", file.string()}});
  for (const char* address :
       {"file:///etc/passwd", "ftp://vellumry.example/", "javascript:alert(1)",
        "vellumry-handler://run?x", "--help", "/usr/bin/xterm", "",
        " https://vellumry.example/", "https://vellumry.example/a b", "https://vellumry.example/\n",
        "https://"}) {
    const auto result = browser.open(address);
    ASSERT_FALSE(result.has_value()) << address;
    EXPECT_EQ(result.error().code, "application.desktop_session_browser_open_failed");
  }
  EXPECT_FALSE(std::filesystem::exists(file));

  // Asks the predicate directly, so nothing is started. The scheme may be in upper case, and plain
  // http is accepted here.
  for (const char* address : {"https://vellumry.example/download/", "HTTP://127.0.0.1:5/x?y=1"}) {
    EXPECT_TRUE(is_web_address(address)) << address;
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::desktop_session

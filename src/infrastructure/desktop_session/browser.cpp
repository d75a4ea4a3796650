#include "infrastructure/desktop_session/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/url.hpp"

extern char** environ;

namespace vellumry::infrastructure::desktop_session {

namespace {

// Starts `command` + `address` with the caller's environment; the child's pid, or -1.
pid_t spawn_opener(const OpenerCommand& command, std::string_view address) {
  if (command.empty()) return -1;
  std::vector<std::string> arguments = command;
  arguments.emplace_back(address);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // The opener must not read our stdin or write into our output streams.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a terminal's signals to us do not reach the browser it starts.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = -1;
  const int status = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return status == 0 ? pid : -1;
}

// Reaps the opener in the background so that it leaves no zombie; its exit status is not used.
void reap_detached(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the opener stays a zombie until we exit; it has started all the same.
  }
}

}  // namespace

bool is_web_address(std::string_view address) {
  // The parser would drop spaces and control characters that the opener still gets to see.
  for (const char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const auto parsed = parse_absolute_url(address);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

SystemBrowser::SystemBrowser()
    : SystemBrowser(std::vector<OpenerCommand>{{"xdg-open"}, {"gio", "open", "--"}}) {}

SystemBrowser::SystemBrowser(std::vector<OpenerCommand> openers) : openers_(std::move(openers)) {}

Result<void> SystemBrowser::open(std::string_view address) {
  // The desktop opener hands other schemes (file:, a custom handler's scheme, ...) to whatever
  // program claims them; the system browser is asked for web pages only.
  if (!is_web_address(address)) return std::unexpected(errors::browser_open_failed());
  for (const auto& command : openers_) {
    const pid_t pid = spawn_opener(command, address);
    if (pid > 0) {
      reap_detached(pid);
      return {};
    }
  }
  return std::unexpected(errors::browser_open_failed());
}

}  // namespace vellumry::infrastructure::desktop_session

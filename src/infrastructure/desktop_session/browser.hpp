// Opening an address in the user's own web browser: the seam `BrowserOpener` and its production
// form `SystemBrowser`, which hands the address to the desktop's default URL opener.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::desktop_session {

using domain::contracts::Result;

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Success once the address has been handed over; whether a window opens is not observed.
  virtual Result<void> open(std::string_view address) = 0;
};

// An absolute http or https URL, with no white space or control character anywhere in it.
bool is_web_address(std::string_view address);

// One opener program: its argument list before the address ("xdg-open"; "gio", "open", "--").
using OpenerCommand = std::vector<std::string>;

class SystemBrowser final : public BrowserOpener {
 public:
  // xdg-open, then GLib's `gio open` as a fallback.
  SystemBrowser();
  // Tries `openers` in order; the first that starts wins.
  explicit SystemBrowser(std::vector<OpenerCommand> openers);

  // Starts the opener as a detached process with the address as its last operand and returns at
  // once. "application.desktop_session_browser_open_failed" when the address is not a web
  // address (is_web_address) or no opener could be started.
  Result<void> open(std::string_view address) override;

 private:
  std::vector<OpenerCommand> openers_;
};

}  // namespace vellumry::infrastructure::desktop_session

// The application handle: what code outside the shell may ask of the running shell from any
// thread. It extends the updater's seam (events, restart) with the native message dialog and
// ending the application with an exit status.
#pragma once

#include <optional>
#include <string>

#include "infrastructure/updater/update_plugin.hpp"

namespace vellumry::shell {

enum class MessageDialogKind { Info, Warning, Error };

// The button that Enter presses. A dialog whose affirmative button destroys data makes the
// second one the default, so a stray Enter cannot confirm it.
enum class DefaultButton { Affirmative, Second };

// Where the two buttons stand, left to right. The platform's own order ends with the
// affirmative button; a dialog that follows another may turn it round, so that the button that
// goes on along the same path stands where it stood before.
enum class ButtonOrder { SecondThenAffirmative, AffirmativeThenSecond };

// Two labelled buttons: an affirmative (OK-role) one and a second (cancel-role) one.
struct MessageDialogButtons {
  std::string ok_label;
  std::string cancel_label;
  DefaultButton default_button = DefaultButton::Affirmative;
  ButtonOrder order = ButtonOrder::SecondThenAffirmative;
};

struct MessageDialog {
  std::string title;
  std::string message;
  MessageDialogKind kind = MessageDialogKind::Info;
  std::optional<MessageDialogButtons> buttons;  // none: the platform's OK button alone
};

class AppHandle : public infrastructure::updater::UpdaterAppHandle {
 public:
  // Shows the dialog on the shell's main loop and blocks the calling thread until it is closed.
  // True only when the affirmative button was pressed. Never call it on the main thread.
  virtual bool show_message_dialog(const MessageDialog& dialog) = 0;

  // Ends the application with `status` once the main loop gets to it.
  virtual void exit(int status) = 0;
};

}  // namespace vellumry::shell

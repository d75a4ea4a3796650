// What a start that fails before the window can come up shows: the line the shell writes on
// standard error, in a native dialog in the interface's language, so that a user who started the
// program from a launcher learns why it ended. The dialog is shown before the shell ends the
// start; the status (101) and the line stay as they are.
#pragma once

#include <string_view>

#include "shell/app_handle.hpp"
#include "startup/incompatible_databases.hpp"

namespace vellumry::startup {

// The dialog for the start-up error `text` (the shell's line without its prefix): what the cause
// means for the user when the text names one (a full disk, a refused permission, an I/O error),
// then the text itself.
shell::MessageDialog start_failure_dialog(DialogLanguage language, std::string_view text);

}  // namespace vellumry::startup

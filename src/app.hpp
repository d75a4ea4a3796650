// Program start: assembles the desktop shell (its plug-ins, the set-up hook and the command
// dispatcher), builds the start-up record on a thread of its own, and runs the shell's loop on
// the main thread until the application ends.
#pragma once

namespace vellumry {

// Never returns: the process ends with the application's exit status (0 when the window is
// closed, 1 after an incompatible-database dialog, 101 after a fatal start-up failure).
[[noreturn]] void run(int argc, char** argv);

}  // namespace vellumry

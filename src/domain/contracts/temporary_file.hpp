// What every write through a hidden temporary file in a held folder shares: the random part of a
// fresh temporary name and the mode a finished file takes.
#pragma once

#include <sys/types.h>

#include <string>

namespace vellumry::domain::contracts {

// 16 hexadecimal digits from the kernel's random pool (a clock and a counter while the pool is
// not ready): a temporary name made with it is unlikely to be taken, and the exclusive creation
// refuses one that is.
std::string random_name_part();

// The mode a finished file takes: what a newly created file of the user's gets (0666 less the
// umask), as any program saving into a folder the user chose. 0600 when the umask cannot be read.
mode_t new_file_mode();

}  // namespace vellumry::domain::contracts

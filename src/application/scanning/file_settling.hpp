// When a file's metadata can stand for its content. File times are stamped from the kernel's
// coarse clock, so a file written twice within one tick of that clock can show the same identity
// (size, times, inode) both times; on a file system that keeps whole seconds, within one second.
// Whatever the scan keeps of a file under its identity (a catalogue preview, the revision its
// search rows were indexed at) is kept as final only for a file that was settled, last changed
// before the tick a clock reading taken before the read fell in; one that was not is read again
// next time.
#pragma once

#include <cstdint>

#include "domain/contracts/file_identity.hpp"

namespace vellumry::application {

// The realtime clock as file times are stamped (the kernel's coarse clock), in nanoseconds.
std::int64_t file_clock_now_ns();

// Whether a file of `identity` was settled at `clock_ns`, a file_clock_now_ns() reading taken
// before the file was read: changed before that tick, or, when both its times are whole seconds
// (a file system that keeps no finer ones, FAT's two-second times included), at least two
// seconds before it.
bool settled_at(const domain::contracts::FileIdentity& identity, std::int64_t clock_ns);

}  // namespace vellumry::application

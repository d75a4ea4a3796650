// FileIdentity: what a file's metadata says of the content it holds at one moment. Two equal
// identities of one path mean the file was not written in between: every write moves the change
// time (which no program can set back), a replacement brings another inode, and a copy on
// another file system another device.
#pragma once

#include <cstdint>

namespace vellumry::domain::contracts {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t byte_length = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;   // since the epoch
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace vellumry::domain::contracts

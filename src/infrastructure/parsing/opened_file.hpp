// Internal to the parsing module: opening a foreign file so that the descriptor is known to be
// the regular file that was inspected, and nothing else (a FIFO, device or link swapped in
// after the inspection is refused before any byte is read, and cannot block the open).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "domain/contracts/error.hpp"
#include "infrastructure/parsing/file.hpp"

namespace vellumry::infrastructure::parsing::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  UniqueFd fd;
  struct stat metadata;  // of the open descriptor, before any read
};

// Inspects `path` without following links ("source_open"), requires a regular file
// ("source_not_regular_file") of at most `byte_limit` bytes ("source_size_limit"), opens it
// without following links and without blocking ("source_open"), and requires the descriptor to
// be that same regular file ("source_metadata", "source_changed_during_read").
// `after_inspection` runs between the inspection and the open; tests use it to swap the file.
domain::contracts::Result<OpenedFile> open_inspected_regular_file(
    const std::filesystem::path& path, std::uint64_t byte_limit,
    const std::function<void()>& after_inspection = {});

// hash_bounded_file, running `after_chunk` (with the bytes read so far) after each chunk is
// hashed; tests use it to change the file in the middle of the read.
domain::contracts::Result<HashedFile> hash_bounded_file(
    const std::filesystem::path& path, std::uint64_t byte_limit,
    const std::function<void(std::uint64_t bytes_read)>& after_chunk);

// fstat of an open file as a parsing result ("source_metadata").
domain::contracts::Result<struct stat> stat_open_file(int fd);

}  // namespace vellumry::infrastructure::parsing::detail

// PreviewMemo: what a catalogue read of a file before, by the file's place and identity, so
// that a listing takes it again for a file that was not written since instead of reading it.
// Each catalogue has its own preview type; the caller owns where the memo is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "domain/contracts/file_identity.hpp"

struct stat;

namespace vellumry::infrastructure::parsing {

// The identity of the file whose metadata `metadata` is.
domain::contracts::FileIdentity file_identity(const struct stat& metadata);
// The same for the file at `path`. A file whose opening a test fails (ScopedFileFault, standing
// for a file whose mode was taken away, which moves its change time) has an identity no file had.
domain::contracts::FileIdentity file_identity(const std::filesystem::path& path, const struct stat& metadata);
domain::contracts::FileIdentity file_identity(std::string_view path, const struct stat& metadata);

template <typename Preview>
class PreviewMemo {
 public:
  virtual ~PreviewMemo() = default;
  // The preview read before from the file at `relative_path` (below the catalogue's root) when
  // it had exactly `identity`, read under the rules this program reads with now; else nothing.
  virtual std::optional<Preview> recall(std::string_view relative_path,
                                        const domain::contracts::FileIdentity& identity) = 0;
  // The preview just read from that file, which had `identity` when the read began.
  virtual void remember(std::string_view relative_path,
                        const domain::contracts::FileIdentity& identity, const Preview& preview) = 0;
  // How many files the memo holds previews of: about as many as the listing will find.
  virtual std::size_t kept_files() const = 0;
};

}  // namespace vellumry::infrastructure::parsing

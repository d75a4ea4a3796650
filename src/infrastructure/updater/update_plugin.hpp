// The seams between the updater and the application shell: the application handle (event push,
// the update plug-in, restart) and the update plug-in's updater and update handle. The shell
// implements them; the updater knows nothing of windows or of how a package is fetched.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/json_value.hpp"

namespace vellumry::infrastructure::updater {

// A plug-in failure. The updater never shows or keeps the detail; it only tells failure apart.
struct UpdatePluginFailure {
  std::string detail;
};

// Called for every piece of a package body as it arrives, before the piece is kept: the piece's
// length and the total length the server announced (absent when it sent no readable
// Content-Length).
using DownloadChunkCallback =
    std::function<void(std::uint64_t piece_bytes, std::optional<std::uint64_t> total_bytes)>;

// The update plug-in's description of one newer release.
class UpdateHandle {
 public:
  virtual ~UpdateHandle() = default;

  // An independent copy, downloaded or installed while the stored handle stays put.
  virtual std::unique_ptr<UpdateHandle> copy() const = 0;

  virtual std::string version() const = 0;
  virtual std::optional<std::string> notes() const = 0;
  // The JSON value the update endpoint returned for this release.
  virtual domain::contracts::JsonValue raw_release() const = 0;

  // The minisign signature the update endpoint gave for the package (a ".minisig" file's text,
  // or Base64 of it); absent when it gave none.
  virtual std::optional<std::string> signature() const = 0;

  // Fetches the package the handle points at, as received: a transport error, a status outside
  // 200..299 or a broken body is a failure. The plug-in does not judge the signature; the
  // updater verifies the bytes against `signature()` before it keeps them.
  virtual std::expected<std::vector<std::uint8_t>, UpdatePluginFailure> download(
      const DownloadChunkCallback& on_piece) = 0;

  // Installs package bytes, which the updater has verified. Does not restart the application.
  virtual std::expected<void, UpdatePluginFailure> install(std::span<const std::uint8_t> package) = 0;
};

// The plug-in's updater, built from the shell configuration (update endpoint, signing key).
class PluginUpdater {
 public:
  virtual ~PluginUpdater() = default;
  // A handle when a newer release exists, null when none does.
  virtual std::expected<std::unique_ptr<UpdateHandle>, UpdatePluginFailure> check() = 0;
};

// What the updater needs of the application shell.
class UpdaterAppHandle {
 public:
  virtual ~UpdaterAppHandle() = default;

  // Pushes one event with a compact JSON payload to every listener of every window. Returns
  // false when the push failed; the updater drops such failures.
  virtual bool emit_event(std::string_view event_name, std::string_view payload_json) = 0;

  // The update plug-in's updater. A shell without the plug-in keeps this default, under which
  // the built-in method's checks fail.
  virtual std::expected<std::unique_ptr<PluginUpdater>, UpdatePluginFailure> build_plugin_updater() {
    return std::unexpected(UpdatePluginFailure{"no update plug-in"});
  }

  // Ends the running application and starts it again; the shell's handle does not return.
  // Only reached after a built-in installation succeeded, so a shell that offers no plug-in
  // never sees the call.
  virtual void restart() {}
};

}  // namespace vellumry::infrastructure::updater

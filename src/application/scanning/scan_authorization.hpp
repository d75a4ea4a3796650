// The consent marker for automatic scans: the empty file "scan-authorized" in the application
// data directory. It exists once the user has started a scan by hand, and from then on a scan of
// all sources runs each time the interface starts. Only its existence matters.
#pragma once

#include <filesystem>

#include "domain/contracts/error.hpp"

namespace vellumry::application {

inline constexpr std::string_view kScanAuthorizationFileName = "scan-authorized";

struct ScanAuthorization {
  std::filesystem::path marker_path;

  // Creates the empty marker; one that already exists (whatever it is) counts as created.
  // Failure: "storage.scan_authorization_create_failed".
  domain::contracts::Result<void> authorize() const;
  // Gives a marker that is a regular file the mode 0600 (earlier versions made it readable by
  // all); true when done or when there is none.
  bool make_private() const;
  // Whether anything exists at the marker path (following a symbolic link).
  bool is_authorized() const;
};

}  // namespace vellumry::application

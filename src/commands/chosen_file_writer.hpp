// ChosenFileWriter: writes a file at a path the user has just chosen in the shell's save dialog,
// under the same rule as the shell's file-system plug-in (only a path picked in a dialog during
// this run). The single exports use it to write their document on the blocking pool, so a
// document of megabytes never travels through the page. The batch export asks it whether the
// user picked its output folder in the folder dialog.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "domain/contracts/error.hpp"

namespace vellumry::commands {

class ChosenFileWriter {
 public:
  virtual ~ChosenFileWriter() = default;
  // The error is the text the page shows, as the plug-in's own write failure would read.
  virtual std::expected<void, std::string> write(const std::string& path,
                                                 std::span<const std::uint8_t> bytes) const = 0;
  // Whether a batch export may write into `folder`: the user picked it in the folder dialog
  // during this run, and it holds none of the program's or the agents' own files.
  virtual std::expected<void, domain::contracts::StructuredError> admit_output_folder(
      const std::string& folder) const = 0;
};

}  // namespace vellumry::commands

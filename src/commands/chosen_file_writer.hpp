// ChosenFileWriter: writes a file at a path the user has just chosen in the shell's save dialog,
// under the same rule as the shell's file-system plug-in (only a path picked in a dialog during
// this run). The single exports use it to write their document on the blocking pool, so a
// document of megabytes never travels through the page. The batch export asks it for the output
// folder the user picked in the folder dialog, held since it was picked, and writes through it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "domain/contracts/error.hpp"
#include "domain/contracts/held_folder.hpp"

namespace vellumry::commands {

class ChosenFileWriter {
 public:
  virtual ~ChosenFileWriter() = default;
  // The error is the text the page shows, as the plug-in's own write failure would read.
  virtual std::expected<void, std::string> write(const std::string& path,
                                                 std::span<const std::uint8_t> bytes) const = 0;
  // The folder a batch export named `folder` writes into: the one the user picked under that
  // name in the folder dialog during this run, held since, and holding none of the program's or
  // the agents' own files.
  virtual std::expected<domain::contracts::HeldFolder, domain::contracts::StructuredError> admit_output_folder(
      const std::string& folder) const = 0;
  // Whether a held output folder still holds none of the program's or the agents' own files,
  // wherever it has been moved: asked before each file of a batch.
  virtual std::expected<void, domain::contracts::StructuredError> check_output_folder(
      const domain::contracts::HeldFolder& folder) const = 0;
};

}  // namespace vellumry::commands

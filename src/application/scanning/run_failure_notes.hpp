// Notes of run failures the store could not record. When a task ends (a storage failure most of
// all: a full disk) and its final status cannot be written, its run would read "running" until
// the next start and then "stopped when the application exited", hiding what really happened.
// The task manager leaves instead one small file per such run in the data folder, holding the
// error that ended it; the next start-up records that error in the run and removes the note.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "application/repository/processing_run_repository.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"

namespace vellumry::application {

// "unrecorded-run-" + the run id + ".json" in the data folder.
inline constexpr std::string_view kRunFailureNotePrefix = "unrecorded-run-";

class RunFailureNotes {
 public:
  explicit RunFailureNotes(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path note_path(const domain::contracts::ProcessingRunId& id) const;

  // Sets the room for the note of `id` aside while the disk still has it: a run's end most
  // often goes unrecorded because the disk is full, and by then a new file would get no room
  // either. The reserved file holds no error (it is removed as unreadable at the next start,
  // as after a crash). Best effort: without a reservation `leave` writes a new file.
  void reserve(const domain::contracts::ProcessingRunId& id) const;
  // Removes the note or reservation of `id`: its end was recorded.
  void discard(const domain::contracts::ProcessingRunId& id) const;

  // Leaves the note of `id`: the error as JSON, written into its reservation when there is
  // one. Best effort: on a disk that refuses even this small file nothing more can be done, and
  // the run is closed as interrupted at the next start.
  void leave(const domain::contracts::ProcessingRunId& id,
             const domain::contracts::StructuredError& error) const;

  // At start-up, before interrupted runs are closed: every noted run still queued, running or
  // cancelling becomes "failed" with its noted error appended. A note is removed once its run
  // is recorded, is no longer active or is gone; a note that cannot be read is removed too. A
  // store that still cannot write keeps the note for the next start.
  void apply(repository::ProcessingRunRepository& runs) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace vellumry::application

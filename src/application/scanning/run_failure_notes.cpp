#include "application/scanning/run_failure_notes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "domain/contracts/json_text.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::application {

namespace contracts = domain::contracts;

namespace {

constexpr std::string_view kNoteExtension = ".json";
// A note is one error record; anything much larger was not written by us.
constexpr std::uintmax_t kMaxNoteBytes = 64 * 1024;
// Room set aside for a note: a storage error's record is a few hundred bytes.
constexpr off_t kReservedNoteBytes = 16 * 1024;

}  // namespace

std::filesystem::path RunFailureNotes::note_path(const contracts::ProcessingRunId& id) const {
  return folder_ / (std::string(kRunFailureNotePrefix) + id.as_str() + std::string(kNoteExtension));
}

void RunFailureNotes::reserve(const contracts::ProcessingRunId& id) const {
  const std::filesystem::path path = note_path(id);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // posix_fallocate, unlike a sparse file, takes the blocks from the disk now.
  const bool reserved = ::posix_fallocate(fd, 0, kReservedNoteBytes) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!reserved) ::unlink(path.c_str());
}

void RunFailureNotes::discard(const contracts::ProcessingRunId& id) const {
  ::unlink(note_path(id).c_str());
}

void RunFailureNotes::leave(const contracts::ProcessingRunId& id,
                            const contracts::StructuredError& error) const {
  contracts::JsonTextWriter writer;
  contracts::write_json(writer, error);
  const std::string text = std::move(writer).take();
  const std::filesystem::path path = note_path(id);
  // No O_TRUNC: the reserved blocks are written over and only the rest is given back.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written =
      ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
      ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // A half-written note would only be removed as unreadable; better none at all.
  if (!written) ::unlink(path.c_str());
}

void RunFailureNotes::apply(repository::ProcessingRunRepository& runs) const {
  std::error_code error;
  std::filesystem::directory_iterator listing(folder_, error);
  if (error) return;
  std::vector<std::filesystem::path> notes;
  for (const std::filesystem::directory_entry& entry : listing) {
    const std::string name = entry.path().filename().native();
    if (name.starts_with(kRunFailureNotePrefix) && name.ends_with(kNoteExtension)) {
      notes.push_back(entry.path());
    }
  }
  for (const std::filesystem::path& note : notes) {
    const std::string name = note.filename().native();
    const contracts::ProcessingRunId id(name.substr(
        kRunFailureNotePrefix.size(), name.size() - kRunFailureNotePrefix.size() - kNoteExtension.size()));
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(note, size_error);
    std::optional<contracts::StructuredError> noted;
    if (!size_error && size <= kMaxNoteBytes) {
      std::ifstream in(note, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (auto read = contracts::read_structured_error(text.str())) noted = std::move(*read);
    }
    if (noted) {
      auto stored = runs.get_run(id);
      if (!stored) continue;  // the store cannot even read: try again next start
      if (stored->has_value() && contracts::is_active((*stored)->status)) {
        contracts::ProcessingRun run = std::move(**stored);
        run.status = contracts::ProcessingRunStatus::Failed;
        run.finished_at = contracts::now_millis();
        run.errors.push_back(std::move(*noted));
        if (!runs.save_run(run)) continue;
      }
    }
    std::filesystem::remove(note, error);
  }
}

}  // namespace vellumry::application

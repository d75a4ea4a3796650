// Restart by exec: the program replaces its own image with a fresh start of the running binary
// and the same command line, so the process, and its PID, go on. The binary is run by its own
// path, so that the process keeps its name (the kernel names a process after the file it
// executes: "/proc/self/exe" would make it "exe"). exec runs no
// exit handlers and the process does not end, so what the end of a process would do is done
// first: the store's databases are closed and the data-folder lock released, in that order, and
// the output streams flushed. The new start then finds the folder free and a closed store.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::sqlite {
class DataFolderLock;
class SqliteDatabase;
}  // namespace vellumry::infrastructure::sqlite

namespace vellumry::startup {

inline constexpr const char* kRunningProgram = "/proc/self/exe";

// The store as a restart must leave it: registered as shared state by the set-up hook.
struct OpenStore {
  std::shared_ptr<infrastructure::sqlite::SqliteDatabase> database;
  std::shared_ptr<infrastructure::sqlite::DataFolderLock> lock;
  // Closes the databases (their logs copied back, see SqliteDatabase::close), then releases the
  // lock, also when the databases answered an error, which is returned. A second call does
  // nothing. With `deadline`, the databases are closed by it or not at all (SqliteDatabase::
  // close_by); the lock then stays held until the process ends, as their files are still in use.
  domain::contracts::Result<void> close(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
};

struct ExecRequest {
  std::string program;            // the file to run
  std::vector<std::string> argv;  // the original command line, argv[0] included
};

// Where the running binary lies: the target of "/proc/self/exe", and whether the file at that
// path is still the one running (not deleted, not replaced by another, say by an update).
struct RunningBinary {
  std::string path;
  bool still_there = false;
};
RunningBinary locate_running_binary();

// The running binary with `argv`: by its path while the file there is the one running, else
// through kRunningProgram, which the kernel keeps for the running image whatever became of its
// file. An empty command line gets the program path as argv[0].
ExecRequest restart_exec_request(std::vector<std::string> argv, const RunningBinary& binary = locate_running_binary());

// A start through kRunningProgram is named "exe" by the kernel: gives the process the name of
// its binary again (at most 15 bytes, the kernel's limit). Any other start keeps its name.
void restore_program_name();

// Replaces the process image. Returns only when that failed, with the errno.
using ExecFunction = std::function<int(const ExecRequest&)>;
int exec_program(const ExecRequest& request);

struct RestartSteps {
  std::function<void()> close_store;  // empty: nothing is open (a start that stopped early)
  ExecFunction exec = exec_program;
};

// Closes the store, flushes the output streams and execs. When the exec fails it writes
// "failed to restart Vellumry: " and the reason to `errors` and answers the exit status 1.
int restart_program(std::vector<std::string> argv, const RestartSteps& steps, std::ostream& errors);

}  // namespace vellumry::startup

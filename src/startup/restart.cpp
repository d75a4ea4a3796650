#include "startup/restart.hpp"

#include "domain/contracts/store_wait.hpp"

#include <linux/limits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/folder_lock.hpp"

namespace vellumry::startup {

domain::contracts::Result<void> OpenStore::close(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // A lock released first would let a new start open files this process still writes.
  domain::contracts::Result<void> closed;
  if (database) closed = deadline ? database->close_by(*deadline) : database->close();
  if (!closed && closed.error().code == domain::contracts::kStoreBusyCode) return closed;
  if (lock) lock->release();
  return closed;
}

namespace {

// What the kernel appends to the link's target once the file is gone.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// The kernel keeps 15 bytes of a process name.
constexpr std::size_t kProcessNameBytes = 15;

std::string running_binary_link() {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(kRunningProgram, target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(length));
  return target;
}

}  // namespace

RunningBinary locate_running_binary() {
  RunningBinary binary{running_binary_link(), false};
  if (binary.path.empty() || binary.path.front() != '/') return binary;
  struct stat running{};
  struct stat at_path{};
  // Same device and inode: the file at the path is the image that runs. (A path ending in
  // " (deleted)" names a file that is gone, unless another file now has that very name.)
  binary.still_there = ::stat(kRunningProgram, &running) == 0 && ::stat(binary.path.c_str(), &at_path) == 0 &&
                       running.st_dev == at_path.st_dev && running.st_ino == at_path.st_ino;
  return binary;
}

ExecRequest restart_exec_request(std::vector<std::string> argv, const RunningBinary& binary) {
  std::string program = binary.still_there ? binary.path : std::string(kRunningProgram);
  if (argv.empty()) argv.push_back(program);
  return ExecRequest{std::move(program), std::move(argv)};
}

void restore_program_name() {
  std::ifstream comm("/proc/self/comm");
  std::string current;
  if (!std::getline(comm, current) || current != "exe") return;
  std::string path = running_binary_link();
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "exe") return;
  ::prctl(PR_SET_NAME, name.substr(0, kProcessNameBytes).c_str(), 0, 0, 0);
}

int exec_program(const ExecRequest& request) {
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(request.program.c_str(), argv.data());
  return errno;
}

int restart_program(std::vector<std::string> argv, const RestartSteps& steps, std::ostream& errors) {
  if (steps.close_store) steps.close_store();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const ExecRequest request = restart_exec_request(std::move(argv));
  const int error = steps.exec ? steps.exec(request) : ENOEXEC;
  errors << "failed to restart Vellumry: " << request.program << ": " << std::strerror(error) << "\n";
  errors.flush();
  return 1;
}

}  // namespace vellumry::startup

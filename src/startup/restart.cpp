#include "startup/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "infrastructure/sqlite/data_folder_lock.hpp"
#include "infrastructure/sqlite/sqlite_database.hpp"

namespace vellumry::startup {

domain::contracts::Result<void> OpenStore::close() const {
  // A lock released first would let a new start open files this process still writes.
  domain::contracts::Result<void> closed;
  if (database) closed = database->close();
  if (lock) lock->release();
  return closed;
}

ExecRequest restart_exec_request(std::vector<std::string> argv) {
  if (argv.empty()) argv.emplace_back(kRunningProgram);
  return ExecRequest{kRunningProgram, std::move(argv)};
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

/*
 * Holds the process-wide table of commands, filled by static registration objects.
 */
#include "bench_registry.hpp"

#include <utility>

namespace vellumry::bench {

std::map<std::string, BenchCommandInfo, std::less<>>& bench_commands() {
  // Built on first call, so registrations in other source files may run in any order.
  static std::map<std::string, BenchCommandInfo, std::less<>> commands;
  return commands;
}

BenchCommandRegistration::BenchCommandRegistration(std::string name, std::string usage,
                                                   BenchCommand run) {
  // emplace keeps the existing entry when a name is registered twice.
  bench_commands().emplace(std::move(name), BenchCommandInfo{std::move(usage), std::move(run)});
}

}  // namespace vellumry::bench

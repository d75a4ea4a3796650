// The table of vellumry-bench subcommands. Each file in bench/commands/ defines one command and
// registers it with a static BenchCommandRegistration, so commands never share a source file.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace vellumry::bench {

// A command gets the arguments after its own name and returns the process exit status.
// It prints exactly one JSON object on stdout per run.
using BenchCommand = std::function<int(std::span<const std::string> args)>;

struct BenchCommandInfo {
  std::string usage;
  BenchCommand run;
};

std::map<std::string, BenchCommandInfo, std::less<>>& bench_commands();

struct BenchCommandRegistration {
  BenchCommandRegistration(std::string name, std::string usage, BenchCommand run);
};

}  // namespace vellumry::bench

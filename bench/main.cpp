// vellumry-bench: measures the headless core on generated corpora. Each subcommand prints one
// JSON object on stdout; `vellumry-bench` alone lists the subcommands.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_registry.hpp"

int main(int argc, char** argv) {
  auto& commands = vellumry::bench::bench_commands();
  if (argc < 2 || commands.find(std::string_view(argv[1])) == commands.end()) {
    std::fprintf(stderr, "usage: vellumry-bench COMMAND [ARGS]\ncommands:\n");
    for (const auto& [name, info] : commands) {
      std::fprintf(stderr, "  %s %s\n", name.c_str(), info.usage.c_str());
    }
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return commands.find(std::string_view(argv[1]))->second.run(args);
}

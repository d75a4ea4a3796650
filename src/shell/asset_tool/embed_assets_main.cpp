// vellumry-embed-assets <bundle folder> <output .cpp> [--placeholder]
// Writes the asset table source; leaves the output untouched when its content would not change,
// so an unchanged bundle causes no recompilation.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "shell/asset_embedding.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "--placeholder")) {
    std::cerr << "usage: vellumry-embed-assets <bundle folder> <output.cpp> [--placeholder]\n";
    return 2;
  }
  const auto assets = vellumry::shell::collect_assets(argv[1]);
  if (!assets) {
    std::cerr << "vellumry-embed-assets: " << assets.error() << "\n";
    return 1;
  }
  const auto source = vellumry::shell::generate_asset_table_source(*assets, argc == 4);
  if (!source) {
    std::cerr << "vellumry-embed-assets: " << source.error() << "\n";
    return 1;
  }
  {
    std::ifstream existing(argv[2], std::ios::binary);
    std::stringstream current;
    current << existing.rdbuf();
    if (existing && current.str() == *source) return 0;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *source;
  out.close();
  if (!out) {
    std::cerr << "vellumry-embed-assets: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}

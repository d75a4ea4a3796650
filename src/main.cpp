// The `vellumry` executable. The command line carries nothing of the program's own.
#include "app.hpp"

int main(int argc, char** argv) { vellumry::run(argc, argv); }

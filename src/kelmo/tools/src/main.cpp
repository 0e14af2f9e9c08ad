/*
 * Passes the arguments, less the program name, to run_cli.
 */
#include <iostream>
#include <string>
#include <vector>

#include "kelmo/tools/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelmo::tools::run_cli(args, std::cout, std::cerr);
}

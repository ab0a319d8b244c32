// kelpatch: the operator tool for the Kel patch server.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "kel/build_id.hpp"
#include "tools/kelpatch/command.hpp"

namespace kelpatch {

namespace {

// Looks up the first argument in the commands() table, passes the remaining arguments to that
// command and returns its result as the exit code. General help and the version are answered
// before the lookup. A command's own --help is answered here from its usage text, so its run
// function is not called.
void print_overview() {
  std::cout << "uso: kelpatch <comando> [opcoes]   (kelpatch <comando> --help; kelpatch --version)\n\ncomandos:\n";
  std::size_t width = 0;
  for (const auto& [name, command] : commands()) width = std::max(width, name.size());
  for (const auto& [name, command] : commands()) {
    std::cout << "  " << name << std::string(width + 2 - name.size(), ' ') << command.summary << "\n";
  }
}

}  // namespace

}  // namespace kelpatch

int main(int argc, char** argv) {
  using namespace kelpatch;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_overview();
    // Asked-for help succeeds with 0, while a call without arguments prints the same list and
    // exits with 2, like an unknown command.
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version" || args[0] == "version") {
    std::cout << "kelpatch " << kel::build::kVersionText << "\n";
    return 0;
  }
  auto it = commands().find(args[0]);
  if (it == commands().end()) {
    std::cerr << "kelpatch: comando desconhecido: " << args[0] << "\n\n";
    print_overview();
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (wants_help(rest)) {
    std::cout << it->second.usage;
    return 0;
  }
  return it->second.run(rest);
}

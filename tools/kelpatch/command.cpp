/*
 * Keeps the table that links each command name to its code: CommandRegistration objects fill it
 * and commands() exposes it read-only. The remaining functions turn failures into exit codes, 1
 * for a failed run and 2 for wrong usage, and look for a help request.
 */
#include "tools/kelpatch/command.hpp"

#include <iostream>

namespace kelpatch {

namespace {

std::map<std::string, Command>& registry() {
  // A function-local static is built on first use, so registrations in other files can run in
  // whatever order static initialisation takes.
  static std::map<std::string, Command> r;
  return r;
}

}  // namespace

CommandRegistration::CommandRegistration(Command command) {
  // Copied, not moved: the stored Command still needs its own name for usage_error.
  std::string name = command.name;
  // emplace leaves an existing entry alone, so the first registration of a name wins.
  registry().emplace(std::move(name), std::move(command));
}

const std::map<std::string, Command>& commands() { return registry(); }

int fail(const std::string& message) {
  // The error's own text, alone: scripts and tests compare it verbatim.
  std::cout.flush();
  std::cerr << message << "\n";
  return 1;
}

int usage_error(const Command& command, const std::string& message) {
  std::cerr << "kelpatch " << command.name << ": " << message << "\n\n" << command.usage;
  return 2;
}

bool wants_help(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return true;
    // Words after "--" are operands, so a "--help" there is not a request.
    if (a == "--") break;
  }
  return false;
}

}  // namespace kelpatch

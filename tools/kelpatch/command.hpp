#pragma once
// kelpatch commands register themselves here; main() dispatches on the first word.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/kelpatch/args.hpp"

namespace kelpatch {

struct Command {
  std::string name;
  std::string summary;  // one line for the command list
  std::string usage;    // full --help text
  std::function<int(const std::vector<std::string>& args)> run;
};

// Registers a command at static-initialisation time (from the command's own
// file; the program links every command file for that reason).
struct CommandRegistration {
  explicit CommandRegistration(Command command);
};

// Every registered command by name. Complete once static initialisation is over.
const std::map<std::string, Command>& commands();

// Prints the message alone to standard error and returns exit code 1.
int fail(const std::string& message);
// Prints the usage to standard error and returns exit code 2.
int usage_error(const Command& command, const std::string& message);
// True when the arguments ask for help ("--help" or "-h").
bool wants_help(const std::vector<std::string>& args);

}  // namespace kelpatch

#pragma once
// kelpatch commands register themselves here; main() dispatches on the first word.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpatch {

// Parsed command line of one command: "--name value" / "--name=value" options
// (repeatable), "--flag" switches, and positional arguments.
class Args {
 public:
  // `value_options` take a value, `flags` do not; anything else starting with
  // "--" is an error. Fails with a message for the user.
  static std::optional<Args> parse(const std::vector<std::string>& argv, const std::set<std::string>& value_options,
                                   const std::set<std::string>& flags, std::string& error);

  bool has(const std::string& name) const { return values_.count(name) > 0 || flags_.count(name) > 0; }
  std::optional<std::string> value(const std::string& name) const;
  std::vector<std::string> values(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::set<std::string> flags_;
  std::vector<std::string> positional_;
};

struct Command {
  std::string name;
  std::string summary;  // one line for the command list
  std::string usage;    // full --help text
  std::function<int(const std::vector<std::string>& args)> run;
};

// Registers a command at static-initialisation time.
struct CommandRegistration {
  explicit CommandRegistration(Command command);
};

const std::map<std::string, Command>& commands();

// Prints the message alone to standard error and returns exit code 1.
int fail(const std::string& message);
// Prints the usage to standard error and returns exit code 2.
int usage_error(const Command& command, const std::string& message);
// True when the arguments ask for help ("--help" or "-h").
bool wants_help(const std::vector<std::string>& args);

}  // namespace kelpatch

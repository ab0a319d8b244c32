#pragma once
// The command line of one kelpatch command, after the command's name.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpatch {

// Parsed command line of one command: "--name value" / "--name=value" options
// (repeatable), "--flag" switches, and positional arguments; everything after
// "--" is positional.
class Args {
 public:
  // `value_options` take a value, `flags` do not; anything else starting with
  // "--" is an error. Fails with a message for the user in `error`.
  static std::optional<Args> parse(const std::vector<std::string>& argv, const std::set<std::string>& value_options,
                                   const std::set<std::string>& flags, std::string& error);

  bool has(const std::string& name) const { return values_.count(name) > 0 || flags_.count(name) > 0; }
  // The last value given for the option, if any.
  std::optional<std::string> value(const std::string& name) const;
  // Every value given for the option, in order.
  std::vector<std::string> values(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::set<std::string> flags_;
  std::vector<std::string> positional_;
};

}  // namespace kelpatch

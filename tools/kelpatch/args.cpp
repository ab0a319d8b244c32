/*
 * Sorts a command's arguments into option values, switches and positional arguments in one pass
 * from left to right; the first bad argument ends it with a message in error and no Args.
 */
#include "tools/kelpatch/args.hpp"

namespace kelpatch {

std::optional<Args> Args::parse(const std::vector<std::string>& argv, const std::set<std::string>& value_options,
                                const std::set<std::string>& flags, std::string& error) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      // The terminator itself is dropped: with {"--", "--key"} and i = 0, copying starts at index
      // 1 and "--key" becomes positional.
      args.positional_.insert(args.positional_.end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
      break;
    }
    if (!arg.starts_with("--")) {
      args.positional_.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so "--out=a=b" gives the name "out" and the value "a=b", and
    // "--out=" gives an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (flags.count(name)) {
      if (inline_value) {
        error = "--" + name + " nao aceita valor";
        return std::nullopt;
      }
      args.flags_.insert(name);
    } else if (value_options.count(name)) {
      if (!inline_value) {
        if (i + 1 >= argv.size()) {
          error = "--" + name + " precisa de um valor";
          return std::nullopt;
        }
        // Takes the next argument whatever it looks like, even one starting with "--"; ++i keeps
        // the loop from reading it a second time.
        inline_value = argv[++i];
      }
      args.values_[name].push_back(*inline_value);
    } else {
      error = "opcao desconhecida: --" + name;
      return std::nullopt;
    }
  }
  return args;
}

std::optional<std::string> Args::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Args::values(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace kelpatch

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

std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> r;
  return r;
}

void print_overview() {
  std::cout << "uso: kelpatch <comando> [opcoes]   (kelpatch <comando> --help; kelpatch --version)\n\ncomandos:\n";
  std::size_t width = 0;
  for (const auto& [name, command] : registry()) width = std::max(width, name.size());
  for (const auto& [name, command] : registry()) {
    std::cout << "  " << name << std::string(width + 2 - name.size(), ' ') << command.summary << "\n";
  }
}

}  // namespace

CommandRegistration::CommandRegistration(Command command) {
  std::string name = command.name;
  registry().emplace(std::move(name), std::move(command));
}

const std::map<std::string, Command>& commands() { return registry(); }

std::optional<Args> Args::parse(const std::vector<std::string>& argv, const std::set<std::string>& value_options,
                                const std::set<std::string>& flags, std::string& error) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      args.positional_.insert(args.positional_.end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
      break;
    }
    if (!arg.starts_with("--")) {
      args.positional_.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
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
    if (a == "--") break;
  }
  return false;
}

}  // namespace kelpatch

int main(int argc, char** argv) {
  using namespace kelpatch;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_overview();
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

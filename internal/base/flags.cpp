#include "internal/base/flags.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace velmor::base {
namespace {

bool parseBool(const std::string& text, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::addString(const std::string& name, std::string* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), *target};
}

void FlagSet::addBool(const std::string& name, bool* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), *target ? "true" : "false"};
}

FlagSet::ParseResult FlagSet::parse(std::span<const std::string> args) {
  ParseResult result;
  size_t i = 0;
  auto invalid = [&](std::string message) {
    result.outcome = Outcome::Invalid;
    result.message = std::move(message);
    return result;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (arg == "--") {
      ++i;
      break;
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return invalid(fmt::format("bad flag syntax: {}", arg));
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        result.outcome = Outcome::Help;
        return result;
      }
      return invalid(fmt::format("flag provided but not defined: -{}", name));
    }
    if (auto* b = std::get_if<bool*>(&it->second.target)) {
      if (!hasValue) {
        **b = true;
      } else if (!parseBool(value, **b)) {
        return invalid(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return invalid(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *std::get<std::string*>(it->second.target) = value;
  }
  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    bool isString = std::holds_alternative<std::string*>(flag.target);
    out += fmt::format("  -{}{}\n    \t{}", name, isString ? " string" : "", flag.help);
    if (isString && !flag.defaultText.empty()) {
      out += fmt::format(" (default \"{}\")", flag.defaultText);
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> parseFlagsOrExit(FlagSet& flags, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = flags.parse(args);
  if (result.outcome == FlagSet::Outcome::Parsed) return result.positional;
  if (result.outcome == FlagSet::Outcome::Invalid) {
    std::fputs((result.message + "\n").c_str(), stderr);
  }
  std::fputs(flags.usage().c_str(), stderr);
  std::exit(result.outcome == FlagSet::Outcome::Help ? 0 : 2);
}

}  // namespace velmor::base

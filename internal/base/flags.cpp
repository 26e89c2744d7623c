/*
 * Parses command-line flags into variables owned by the caller. The add functions register a typed
 * target under a name, parse writes through those pointers as it goes, and usage prints the
 * registered flags. Flags therefore have to be added before parsing, and their targets must still
 * exist then. parseFlagsOrExit wraps this for a program's start and returns only when parsing
 * succeeds.
 */
#include "internal/base/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace velmor::base {

namespace {

// A decimal with an optional sign, of at most 18 digits so that it fits.
std::optional<long long> integer(std::string_view value) {
  std::string_view digits = value;
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative || (!digits.empty() && digits[0] == '+')) digits.remove_prefix(1);
  // Leading zeros count towards the 18 digits.
  if (!allDigits(digits) || digits.size() > 18) return std::nullopt;
  return (negative ? -1 : 1) * std::stoll(std::string(digits));
}

}  // namespace

void FlagSet::addString(const std::string& name, std::string* target, std::string help) {
  // The target's present value is kept as the default for usage, so it has to be set before this
  // call. Adding a name again replaces the earlier flag.
  flags_[name] = Flag{target, std::move(help), *target};
}

void FlagSet::addInt(const std::string& name, long long* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), std::to_string(*target)};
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
    // The first argument that is not a flag ends the parsing; a lone "-" counts as one.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    // Tested before the syntax check, which would refuse the empty body. The "--" itself is
    // dropped.
    if (arg == "--") {
      ++i;
      break;
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return invalid(fmt::format("bad flag syntax: {}", arg));
    }
    std::string name = body, value;
    bool hasValue = false;
    // Only the first '=' separates, so "-o=a=b" gives the name "o" and the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    // Help is a fallback: a registered "h" or "help" is handled as an ordinary flag.
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        result.outcome = Outcome::Help;
        return result;
      }
      return invalid(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean takes a value only after '='. In "-v false" the flag becomes true, and "false"
    // ends the parsing as the first positional argument.
    if (auto* b = std::get_if<bool*>(&it->second.target)) {
      if (!hasValue) {
        **b = true;
      } else if (auto parsed = parseBoolWord(value)) {
        **b = *parsed;
      } else {
        return invalid(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return invalid(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken as it stands, even with a leading dash, so "-n -5" sets n to
      // -5.
      value = args[++i];
    }
    if (auto* n = std::get_if<long long*>(&it->second.target)) {
      auto parsed = integer(value);
      // Flags before the refused one have already been written to their targets.
      if (!parsed) return invalid(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
      **n = *parsed;
      continue;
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
    bool isInt = std::holds_alternative<long long*>(flag.target);
    out += fmt::format("  -{}{}\n    \t{}", name, isString ? " string" : isInt ? " int" : "", flag.help);
    // Defaults of 0 and "" are left out, and a boolean's default is not shown.
    if (isInt && flag.defaultText != "0") {
      out += fmt::format(" (default {})", flag.defaultText);
    } else if (isString && !flag.defaultText.empty()) {
      out += fmt::format(" (default \"{}\")", flag.defaultText);
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> parseFlagsOrExit(FlagSet& flags, int argc, char** argv) {
  // Skips the program name, and copes with an argc of zero, where there is none.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = flags.parse(args);
  if (result.outcome == FlagSet::Outcome::Parsed) return result.positional;
  if (result.outcome == FlagSet::Outcome::Invalid) {
    std::fputs((result.message + "\n").c_str(), stderr);
  }
  std::fputs(flags.usage().c_str(), stderr);
  // Asking for help exits with 0, a refused command line with 2.
  std::exit(result.outcome == FlagSet::Outcome::Help ? 0 : 2);
}

}  // namespace velmor::base

// Command-line flags in the single-dash style: "-name value", "-name=value",
// "--name" works too, and boolean flags take no separate value ("-reload" or
// "-reload=false"). Parsing stops at the first argument that is not a flag
// or after "--"; the rest are positional.
#pragma once

#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velmor::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag whose default is the current value of *target.
  void addString(const std::string& name, std::string* target, std::string help);
  void addBool(const std::string& name, bool* target, std::string help);
  void addInt(const std::string& name, long long* target, std::string help);

  enum class Outcome { Parsed, Help, Invalid };
  struct ParseResult {
    Outcome outcome = Outcome::Parsed;
    std::string message;  // what was wrong when Invalid
    std::vector<std::string> positional;
  };
  // Parses the arguments after the program name.
  ParseResult parse(std::span<const std::string> args);

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::variant<std::string*, bool*, long long*> target;
    std::string help;
    std::string defaultText;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

// Parses argv, or prints the usage on standard error and exits: status 0
// for -h/-help, 2 for a bad flag. Returns the positional arguments.
std::vector<std::string> parseFlagsOrExit(FlagSet& flags, int argc, char** argv);

}  // namespace velmor::base

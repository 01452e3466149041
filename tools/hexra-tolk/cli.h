// The command table and the command-line parser: every command is one or two
// words ("info", "keys generate") followed by its arguments and options.
// Options take "--name value" or "--name=value"; "--" ends them. --json and
// --help are accepted anywhere.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace hexra::tolk_tool {

struct OptionSpec {
  std::string name;     // without the leading "--"
  std::string metavar;  // empty: a flag without value
  std::string help;
};

struct Invocation;

struct CommandSpec {
  std::string group;  // first word
  std::string name;   // second word; empty for a one-word command
  std::string args;   // synopsis of the positional arguments, e.g. "LABEL"
  std::size_t min_args = 0;
  std::size_t max_args = 0;
  std::vector<OptionSpec> options;
  std::string summary;  // one line
  std::string details;  // more text for --help, may be empty
  void (*run)(Invocation &) = nullptr;

  std::string words() const { return name.empty() ? group : group + " " + name; }
};

// One parsed command line.
struct Invocation {
  const CommandSpec *command = nullptr;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;  // flags map to ""
  bool json = false;
  Report *report = nullptr;

  bool has(const std::string &name) const { return options.count(name) != 0; }
  std::optional<std::string> value(const std::string &name) const;
  Report &out() { return *report; }
};

struct ParsedLine {
  bool json = false;
  bool help = false;
  // Nothing when no command was named (tool help); with help set, the
  // command whose help was asked for, or the first of a group.
  std::optional<Invocation> invocation;
  std::string group_help;  // set when help for a whole group was asked for
};

// Throws UsageError for unknown commands and options, a missing option value
// and a wrong number of arguments.
ParsedLine parse_command_line(const std::vector<CommandSpec> &table,
                              const std::vector<std::string> &argv);

// The --help texts.
std::string tool_help(const std::vector<CommandSpec> &table);
std::string group_help(const std::vector<CommandSpec> &table, const std::string &group);
std::string command_help(const CommandSpec &command);

// The options shared by commands that verify the PIN.
std::vector<OptionSpec> pin_options();

}  // namespace hexra::tolk_tool

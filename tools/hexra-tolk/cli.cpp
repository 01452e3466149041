/*
 * Turns the argument list into a checked invocation and prints help, both driven by one table of
 * command specs. Parsing makes two passes: the first pulls out the global flags, the second
 * matches the remaining words against the chosen command's options and argument limits. Bad input
 * leaves the parser as a UsageError. The help functions format the same specs, so a row added to
 * the table is parsed and listed without further code here.
 */
#include "cli.h"

#include <algorithm>

#include "errors.h"

namespace hexra::tolk_tool {

// An absent option gives nullopt, while a flag that was given gives an empty string, so callers
// must test for presence, not for text.
std::optional<std::string> Invocation::value(const std::string &name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// The empty metavar makes --pin-stdin a flag: the parser refuses --pin-stdin=x and does not take
// the following word as its value.
std::vector<OptionSpec> pin_options() {
  return {{"pin-file", "FILE", "read the PIN from the first line of FILE"},
          {"pin-stdin", "", "read the PIN from the first line of standard input"}};
}

namespace {

// Also true for a command without subcommands, whose single word is its group and whose name is
// empty.
bool is_group(const std::vector<CommandSpec> &table, const std::string &word) {
  return std::any_of(table.begin(), table.end(),
                     [&](const CommandSpec &c) { return c.group == word; });
}

// The result points into the caller's table and ends up in the Invocation, so the table must
// outlive the parsed line and stay unmodified.
const CommandSpec *find_command(const std::vector<CommandSpec> &table, const std::string &group,
                                const std::string &name) {
  for (const CommandSpec &c : table) {
    if (c.group == group && c.name == name) return &c;
  }
  return nullptr;
}

bool has_subcommands(const std::vector<CommandSpec> &table, const std::string &group) {
  return std::any_of(table.begin(), table.end(),
                     [&](const CommandSpec &c) { return c.group == group && !c.name.empty(); });
}

const OptionSpec *find_option(const CommandSpec &command, const std::string &name) {
  for (const OptionSpec &o : command.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

// When help is set, the result tells which text is wanted: neither group_help nor invocation
// filled means the whole tool, group_help one group, invocation one command.
ParsedLine parse_command_line(const std::vector<CommandSpec> &table,
                              const std::vector<std::string> &argv) {
  ParsedLine line;
  std::vector<std::string> words;  // everything but --json and --help
  bool options_ended = false;
  // Global flags count at any position before "--", so "--json info" and "info --json" parse
  // alike. The "--" itself stays in words because the second pass needs it too.
  for (const std::string &a : argv) {
    if (!options_ended && a == "--") {
      options_ended = true;
      words.push_back(a);
    } else if (!options_ended && a == "--json") {
      line.json = true;
    } else if (!options_ended && (a == "--help" || a == "-h")) {
      line.help = true;
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) {
    if (line.help) return line;
    throw UsageError("no command given (see hexra-tolk --help)");
  }
  const std::string &group = words[0];
  if (!is_group(table, group)) throw UsageError("unknown command '" + group + "'");

  std::size_t next = 1;
  const CommandSpec *command = nullptr;
  if (has_subcommands(table, group)) {
    // The subcommand must directly follow its group: an option placed between them ends here, as a
    // usage error or, with --help, as the group's help.
    if (words.size() < 2 || words[1].starts_with("-")) {
      if (line.help) {
        line.group_help = group;
        return line;
      }
      throw UsageError("'" + group + "' needs a subcommand (see hexra-tolk " + group + " --help)");
    }
    command = find_command(table, group, words[1]);
    if (!command) throw UsageError("unknown command '" + group + " " + words[1] + "'");
    next = 2;
  } else {
    // Cannot be null: the group exists and none of its rows has a name, so a row with an empty
    // name is there to find.
    command = find_command(table, group, "");
  }

  Invocation inv;
  inv.command = command;
  inv.json = line.json;
  // Returning before options and argument counts are checked lets "--help" work on an incomplete
  // command line.
  if (line.help) {
    line.invocation = std::move(inv);
    return line;
  }
  options_ended = false;
  for (std::size_t i = next; i < words.size(); ++i) {
    const std::string &w = words[i];
    if (!options_ended && w == "--") {
      options_ended = true;
      continue;
    }
    // Only a double dash marks an option; "-" or "-x" becomes a positional argument.
    if (options_ended || !w.starts_with("--")) {
      inv.args.push_back(w);
      continue;
    }
    std::string name = w.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=', so --pin-file=a=b gives the value "a=b", and --pin-file= gives an
    // empty value without consuming the next word. The value is copied out before name is cut
    // short.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec *spec = find_option(*command, name);
    if (!spec) throw UsageError(command->words() + ": unknown option --" + name);
    if (spec->metavar.empty()) {
      if (value) throw UsageError(command->words() + ": --" + name + " takes no value");
      value = "";
    } else if (!value) {
      if (i + 1 >= words.size()) {
        throw UsageError(command->words() + ": --" + name + " needs " + spec->metavar);
      }
      // The next word is taken even if it begins with "--". A value spelled --json must be written
      // as --pin-file=--json, since the first pass removes the bare word.
      value = words[++i];
    }
    // A repeated option is an error, flags included, so neither value silently wins.
    if (inv.options.count(name)) {
      throw UsageError(command->words() + ": --" + name + " given twice");
    }
    inv.options[name] = *value;
  }
  if (inv.args.size() < command->min_args || inv.args.size() > command->max_args) {
    throw UsageError(command->words() + ": expected " +
                     (command->args.empty() ? std::string("no arguments") : command->args) +
                     " (see hexra-tolk " + command->words() + " --help)");
  }
  line.invocation = std::move(inv);
  return line;
}

namespace {

std::string synopsis(const CommandSpec &c) {
  std::string s = "hexra-tolk " + c.words();
  if (!c.args.empty()) s += " " + c.args;
  if (!c.options.empty()) s += " [options]";
  return s;
}

// Text that already fills the column gets two spaces instead of being cut, so that row's help
// shifts right. At width 28, "  --pin-file FILE" has 17 characters and gains 11 spaces.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) {
    text.resize(width, ' ');
  } else {
    text += "  ";
  }
  return text;
}

}  // namespace

std::string command_help(const CommandSpec &c) {
  std::string out = "usage: " + synopsis(c) + "\n\n" + c.summary + "\n";
  if (!c.details.empty()) out += "\n" + c.details + "\n";
  out += "\noptions:\n";
  for (const OptionSpec &o : c.options) {
    std::string head = "  --" + o.name + (o.metavar.empty() ? "" : " " + o.metavar);
    out += padded(head, 28) + o.help + "\n";
  }
  // Added by hand because the parser handles these two before it looks at a command's own options,
  // so no spec needs to list them.
  out += padded("  --json", 28) + "print the result as one JSON object\n";
  out += padded("  --help", 28) + "show this text\n";
  out +=
      "\nexit codes: 0 success, 1 device or library failure, 2 usage error, "
      "3 verification failed\n";
  return out;
}

std::string group_help(const std::vector<CommandSpec> &table, const std::string &group) {
  std::string out = "usage: hexra-tolk " + group + " COMMAND ...\n\ncommands:\n";
  for (const CommandSpec &c : table) {
    if (c.group == group) {
      out += "  " + padded(c.words() + (c.args.empty() ? "" : " " + c.args), 36) + c.summary + "\n";
    }
  }
  out += "\n'hexra-tolk " + group + " COMMAND --help' describes one command.\n";
  return out;
}

// Lists the rows in table order across all groups. The exit codes below also appear in shorter
// form in command_help, so change both together.
std::string tool_help(const std::vector<CommandSpec> &table) {
  std::string out =
      "usage: hexra-tolk [--json] COMMAND [ARGS] [OPTIONS]\n\n"
      "Provisions and inspects a Hexra HSM over the TOLK command group.\n\ncommands:\n";
  for (const CommandSpec &c : table) {
    out += "  " + padded(c.words() + (c.args.empty() ? "" : " " + c.args), 36) + c.summary + "\n";
  }
  out +=
      "\nglobal options:\n"
      "  --json                      print results (and errors) as one JSON object on stdout\n"
      "  --help, -h                  this text; after a command, that command's help\n"
      "\nPINs are never taken from the command line: they are read from a terminal\n"
      "without echo, or with --pin-file FILE / --pin-stdin from the first line of a\n"
      "file or of standard input.\n"
      "\nenvironment:\n"
      "  HEXRA_LIB_DIR   directories (':'-separated) searched first for libhexra and\n"
      "                  libhexra_tolk; then the tool's own directory (release bundle),\n"
      "                  the directory three levels above the tool's own and its\n"
      "                  build*/hexra/src, build*/hexra/tolk; never the working\n"
      "                  directory unless named here. From a\n"
      "                  build tree: HEXRA_LIB_DIR=build/hexra/src:build/hexra/tolk\n"
      "  HEXRA_SERIAL    USB serial of the HSM to use when several are attached\n"
      "\nexit codes:\n"
      "  0  success\n"
      "  1  the device, the libraries or the system refused or failed (the message\n"
      "     names the step and the device status)\n"
      "  2  usage error: bad command line, unreadable input, no PIN source\n"
      "  3  verification failed: a certificate or signature check did not hold\n";
  return out;
}

}  // namespace hexra::tolk_tool

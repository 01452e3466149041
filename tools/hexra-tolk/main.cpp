// hexra-tolk: provisioning and inspection of a Hexra HSM over the TOLK
// command group, through the protocol client (client).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "client/candidates.h"
#include "client/channel_crypto.h"
#include "client/environment.h"
#include "client/loader.h"
#include "client/tolk_error.h"
#include "commands.h"
#include "device.h"
#include "errors.h"

using namespace hexra::tolk_tool;

namespace {

struct Failure {
  int exit_code;
  std::string message;
  Json status = nullptr;   // device status name
  Json retries = nullptr;  // PIN retries left
};

// Reports the failure: the partial result and an "error" object in JSON
// mode, a message on standard error always.
int report_failure(Report &report, const std::string &command, const Failure &f) {
  const std::string step = current_step();
  std::string text = "hexra-tolk: " + (command.empty() ? "" : command + ": ");
  if (!step.empty() && f.exit_code == kExitFailure) text += step + ": ";
  text += f.message;
  if (report.json_mode()) {
    Json error = {{"exit_code", f.exit_code}, {"message", text}};
    if (!command.empty()) error["command"] = command;
    if (!step.empty()) error["step"] = step;
    if (!f.status.is_null()) error["status"] = f.status;
    if (!f.retries.is_null()) error["retries"] = f.retries;
    report.object()["error"] = error;
  }
  report.print(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  return f.exit_code;
}

}  // namespace

int main(int argc, char **argv) {
  // Like the signing host: without HEXRA_LIB_DIR the libraries are looked for
  // next to the program and in lib/ beside it (the build tree links the built
  // libraries there).
  if (const std::filesystem::path dir = hexra::client::executable_dir(); !dir.empty()) {
    hexra::client::default_lib_dir(dir);
  }
  const std::vector<CommandSpec> table = command_table();
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool json = false;
  for (const std::string &a : args) {
    if (a == "--") break;
    if (a == "--json") json = true;
  }
  Report report(json);
  std::string command;
  try {
    ParsedLine line = parse_command_line(table, args);
    if (line.help) {
      std::string text = !line.group_help.empty() ? group_help(table, line.group_help)
                         : line.invocation        ? command_help(*line.invocation->command)
                                                  : tool_help(table);
      std::fputs(text.c_str(), stdout);
      return kExitOk;
    }
    Invocation &inv = *line.invocation;
    command = inv.command->words();
    inv.report = &report;
    inv.command->run(inv);
    report.print(stdout);
    return kExitOk;
  } catch (const UsageError &e) {
    return report_failure(report, command, {kExitUsage, e.what()});
  } catch (const VerifyError &e) {
    return report_failure(report, command, {kExitVerify, e.what()});
  } catch (const hexra::client::TolkError &e) {
    Failure f{kExitFailure, e.what()};
    if (e.tolk_st()) f.status = hexra::client::status_name(*e.tolk_st());
    if (e.retries()) f.retries = *e.retries();
    return report_failure(report, command, f);
  } catch (const std::exception &e) {
    return report_failure(report, command, {kExitFailure, e.what()});
  }
}

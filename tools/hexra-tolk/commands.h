// The command groups; each file adds its commands to the table.
#pragma once

#include <vector>

#include "cli.h"

namespace hexra::tolk_tool {

void add_info_commands(std::vector<CommandSpec> &table);      // info, counters
void add_pin_commands(std::vector<CommandSpec> &table);       // pin set|change|verify
void add_key_commands(std::vector<CommandSpec> &table);       // keys list|info|generate|...
void add_key_cert_commands(std::vector<CommandSpec> &table);  // keys cert|cert-verify
void add_cert_commands(std::vector<CommandSpec> &table);      // cert inject|read|status|lock
void add_attest_commands(std::vector<CommandSpec> &table);    // attest
void add_sign_commands(std::vector<CommandSpec> &table);      // sign
void add_device_commands(std::vector<CommandSpec> &table);    // device init

inline std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table;
  add_info_commands(table);
  add_pin_commands(table);
  add_key_commands(table);
  add_key_cert_commands(table);
  add_cert_commands(table);
  add_attest_commands(table);
  add_sign_commands(table);
  add_device_commands(table);
  return table;
}

}  // namespace hexra::tolk_tool

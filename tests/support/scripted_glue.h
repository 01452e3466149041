// Stand-ins for libhexra's command interface and library glue
// (cmd_iface_is_open, vorn_cmd_iface_init/deinit, vorn_start,
// puf_cmd_execution, serial_number) next to the scripted device, for the
// engine client's calls that open the interface for themselves. They record
// what was called; the one-shot exchange opens, exchanges through the
// scripted device (marking the request as one-shot) and closes, as the real
// one does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hexra/status.h"

namespace hexra::test {

struct GlueState {
  bool open = false;               // the command interface
  std::uint32_t start_result = 0;  // what vorn_start returns; 0 binds kBoundSerial
  vorn_status_t init_result = 0;   // what vorn_cmd_iface_init returns
  std::vector<std::string> calls;  // "start <caller>", "init <serial>", "deinit", "one-shot"
};

inline constexpr const wchar_t *kBoundSerial = L"5C0000000042";

GlueState &glue();
// Closed interface, no serial bound, nothing recorded, both results 0.
void reset_glue();

}  // namespace hexra::test

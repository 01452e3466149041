/*
 * Holds back an irreversible operation until the user agrees; the typed answer must match YES
 * exactly, so "yes" or "YES " is a refusal.
 */
#include "confirm.h"

#include "errors.h"
#include "pin_input.h"
#include "report.h"

namespace hexra::tolk_tool {

void confirm(const std::string &warning, bool yes) {
  if (yes) return;
  const auto answer = ask_terminal(warning + "\nType YES to continue: ");
  if (!answer) throw UsageError("no terminal to confirm on: pass --yes");
  if (*answer != "YES") throw ToolFailure("not confirmed; nothing was done");
}

}  // namespace hexra::tolk_tool

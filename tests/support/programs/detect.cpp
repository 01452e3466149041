// Runs device selection once and prints the outcome on standard output:
//   result=<0 or 4294967295> serial=<chosen serial>
//   hexra-detect [DESTINATION_BYTES]     (default 52)
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "hexra/link.h"

int main(int argc, char **argv) {
  wchar_t destination[64] = {};
  unsigned long size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 52;
  if (size > sizeof destination) size = sizeof destination;
  const uint32_t result = vorn_auto_detect_serial(destination, static_cast<uint32_t>(size));
  std::printf("result=%u serial=%ls\n", result, result == 0 ? destination : L"");
  return result == 0 ? 0 : 1;
}

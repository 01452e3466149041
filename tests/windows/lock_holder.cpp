// hexra-lock-holder.exe NAME SECONDS: takes the device lock NAME, writes
// "held" on standard output and keeps the lock for SECONDS, then lets go.
// Exit code: 0 held and released, else the status of the failed call.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "hexra/link.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  vorn_mutex_t *lock = nullptr;
  vorn_status_t rc = vorn_hal_create_mutex(&lock, argv[1]);
  if (rc != SUCCESS) return static_cast<int>(rc);
  rc = vorn_hal_lock_mutex(lock);
  if (rc != SUCCESS) return static_cast<int>(rc);
  std::puts("held");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
  rc = vorn_hal_unlock_mutex(lock);
  vorn_hal_destroy_mutex(lock);
  return static_cast<int>(rc);
}

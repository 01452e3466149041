// Takes the device lock for a name and keeps it for a number of seconds.
// Prints "locked" on its own line once it holds the lock.
//   hexra-lock-holder NAME SECONDS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "hexra/link.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NAME SECONDS\n", argv[0]);
    return 2;
  }
  vorn_mutex_t *lock = nullptr;
  vorn_status_t status = vorn_hal_create_mutex(&lock, argv[1]);
  if (status != SUCCESS) {
    std::printf("create failed %u\n", status);
    return 1;
  }
  status = vorn_hal_lock_mutex(lock);
  if (status != SUCCESS) {
    std::printf("lock failed %u\n", status);
    vorn_hal_destroy_mutex(lock);
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  sleep(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  status = vorn_hal_unlock_mutex(lock);
  vorn_hal_destroy_mutex(lock);
  return status == SUCCESS ? 0 : 1;
}

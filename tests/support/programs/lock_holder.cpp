// Takes the device lock for a name and keeps it for a number of seconds.
// Prints "locked" on its own line once it holds the lock. With HOLD_MS it
// instead holds the lock HOLD_MS at a time, releasing it and asking for it
// again at once, for SECONDS in all (a process that keeps using the device),
// and prints "turns=N" at the end.
//   hexra-lock-holder NAME SECONDS [HOLD_MS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "hexra/link.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s NAME SECONDS [HOLD_MS]\n", argv[0]);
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
  const unsigned long seconds = std::strtoul(argv[2], nullptr, 10);
  if (argc == 3) {
    sleep(static_cast<unsigned>(seconds));
    status = vorn_hal_unlock_mutex(lock);
    vorn_hal_destroy_mutex(lock);
    return status == SUCCESS ? 0 : 1;
  }
  const auto hold = std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  unsigned long turns = 1;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(hold);
    if (vorn_hal_unlock_mutex(lock) != SUCCESS || vorn_hal_lock_mutex(lock) != SUCCESS) {
      std::printf("turn %lu failed\n", turns);
      return 1;
    }
    ++turns;
  }
  std::printf("turns=%lu\n", turns);
  status = vorn_hal_unlock_mutex(lock);
  vorn_hal_destroy_mutex(lock);
  return status == SUCCESS ? 0 : 1;
}

// Device lock between real processes: waiting for a holder, a holder that
// dies, and names that do not contend.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lock_holder.h"

namespace {

using hexra::test::LockHolder;
using hexra::test::unique_lock_name;
using Clock = std::chrono::steady_clock;

struct Handle {
  vorn_mutex_t *h = nullptr;
  ~Handle() {
    if (h != nullptr) vorn_hal_destroy_mutex(h);
  }
};

TEST(DeviceLockProcesses, WaitsForAHolderThatReleases) {
  const std::string name = unique_lock_name("wait");
  LockHolder holder(name, 2);
  ASSERT_TRUE(holder.ready());

  Handle lock;
  ASSERT_EQ(vorn_hal_create_mutex(&lock.h, name.c_str()), SUCCESS);
  const auto start = Clock::now();
  EXPECT_EQ(vorn_hal_lock_mutex(lock.h), SUCCESS);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1000)) << "took the lock while the holder had it";
  EXPECT_LT(waited, std::chrono::seconds(40));
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(vorn_hal_unlock_mutex(lock.h), SUCCESS);
}

// A process that keeps using the device (it releases the lock and asks for
// it again at once) does not keep it from one that waits: the waiter is
// first in line and gets the lock at its next try, not when the other stops.
TEST(DeviceLockProcesses, AWaiterGetsItsTurnFromAProcessThatAsksAgainAtOnce) {
  const std::string name = unique_lock_name("turn");
  LockHolder holder(name, 20, 20);
  ASSERT_TRUE(holder.ready());

  for (int round = 0; round < 3; ++round) {
    Handle lock;
    ASSERT_EQ(vorn_hal_create_mutex(&lock.h, name.c_str()), SUCCESS);
    const auto start = Clock::now();
    ASSERT_EQ(vorn_hal_lock_mutex(lock.h), SUCCESS);
    const auto waited = Clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(2)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(vorn_hal_unlock_mutex(lock.h), SUCCESS);
  }
  // The holder dies while waiting in line: its place is dropped, and the
  // next one takes the free lock at once.
  holder.kill();
  Handle lock;
  ASSERT_EQ(vorn_hal_create_mutex(&lock.h, name.c_str()), SUCCESS);
  const auto start = Clock::now();
  EXPECT_EQ(vorn_hal_lock_mutex(lock.h), SUCCESS);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(40));
}

TEST(DeviceLockProcesses, LockEndsWhenTheHolderDies) {
  const std::string name = unique_lock_name("dies");
  LockHolder holder(name, 300);
  ASSERT_TRUE(holder.ready());
  holder.kill();

  Handle lock;
  ASSERT_EQ(vorn_hal_create_mutex(&lock.h, name.c_str()), SUCCESS);
  EXPECT_EQ(vorn_hal_lock_mutex(lock.h), SUCCESS);
}

TEST(DeviceLockProcesses, OtherNamesDoNotContend) {
  const std::string held = unique_lock_name("held");
  LockHolder holder(held, 300);
  ASSERT_TRUE(holder.ready());

  // Another serial uses a file of its own; names differing in case too.
  const std::string other = unique_lock_name("other");
  const std::string different_case = "L" + held.substr(1);
  for (const std::string &name : {other, different_case}) {
    Handle lock;
    ASSERT_EQ(vorn_hal_create_mutex(&lock.h, name.c_str()), SUCCESS) << name;
    const auto start = Clock::now();
    EXPECT_EQ(vorn_hal_lock_mutex(lock.h), SUCCESS) << name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << name;
    EXPECT_EQ(vorn_hal_unlock_mutex(lock.h), SUCCESS) << name;
  }
}

}  // namespace

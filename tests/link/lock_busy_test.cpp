// Device lock between real processes: a holder that keeps the lock longer
// than the waiting limit makes lock give up with E_BUSY after about 50 s.
#include <gtest/gtest.h>

#include <chrono>

#include "lock_holder.h"

namespace {

using hexra::test::LockHolder;
using hexra::test::unique_lock_name;

TEST(DeviceLockProcesses, GivesUpWithBusyAfterAboutFiftySeconds) {
  const std::string name = unique_lock_name("busy");
  LockHolder holder(name, 100);
  ASSERT_TRUE(holder.ready());

  vorn_mutex_t *lock = nullptr;
  ASSERT_EQ(vorn_hal_create_mutex(&lock, name.c_str()), SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vorn_hal_lock_mutex(lock), E_BUSY);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(45));
  EXPECT_LT(waited, std::chrono::seconds(95));
  EXPECT_EQ(vorn_hal_unlock_mutex(lock), E_INVALID) << "a failed lock holds nothing";
  EXPECT_EQ(vorn_hal_destroy_mutex(lock), SUCCESS);
}

}  // namespace

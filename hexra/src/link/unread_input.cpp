/*
 * Keeps a process-wide list of distinct handles under one mutex, with an atomic copy of the list's
 * size beside it. Noting a handle twice still leaves one entry, and taking it removes that entry,
 * so the next take returns false until the handle is noted again.
 */
#include "unread_input.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace hexra::link {
namespace {

std::mutex g_mutex;
std::vector<void *> g_noted;          // guarded by g_mutex
std::atomic<std::size_t> g_count{0};  // g_noted.size(): the common case reads only this

}  // namespace

void note_unread_input(void *handle) {
  if (handle == nullptr) return;
  std::lock_guard lock(g_mutex);
  if (std::find(g_noted.begin(), g_noted.end(), handle) == g_noted.end()) {
    g_noted.push_back(handle);
    g_count.store(g_noted.size(), std::memory_order_release);
  }
}

bool take_unread_input(void *handle) {
  // With nothing noted, this returns without touching the mutex.
  if (g_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(g_mutex);
  const auto it = std::find(g_noted.begin(), g_noted.end(), handle);
  if (it == g_noted.end()) return false;
  g_noted.erase(it);
  g_count.store(g_noted.size(), std::memory_order_release);
  return true;
}

void forget_unread_input(void *handle) { take_unread_input(handle); }

}  // namespace hexra::link

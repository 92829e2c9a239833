#include "gl/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fx {
namespace {

constexpr size_t kMaxQueued = 32;

std::atomic<std::thread::id> gHostThread{std::thread::id()};
std::atomic<bool> gPending{false};
std::atomic<LogSink> gSink{nullptr};

// Function-local statics: the log may be used during other objects' static
// initialisation, before this file's globals would be constructed.
std::mutex& queueMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& queue() {
  static std::vector<std::string> q;
  return q;
}

}  // namespace

void hostLog(const char* line) noexcept {
  LogSink sink = gSink.load();
  if (sink && line) sink(line);
}

void setLogSink(LogSink sink) noexcept { gSink.store(sink); }

void log(const char* format, ...) noexcept {
  char line[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;

  if (std::this_thread::get_id() == gHostThread.load()) {
    hostLog(line);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(queueMutex());
    if (queue().size() < kMaxQueued) queue().emplace_back(line);
    gPending.exchange(true);
  } catch (...) {
    // Out of memory or a lock failure: the line is dropped.
  }
}

void pumpLog() noexcept {
  gHostThread.exchange(std::this_thread::get_id());
  if (!gPending.load()) return;
  std::vector<std::string> lines;
  try {
    std::lock_guard<std::mutex> lock(queueMutex());
    lines.swap(queue());
    gPending.exchange(false);
  } catch (...) {
    return;
  }
  // Delivered without the lock, so a sink that logs again cannot deadlock.
  for (const std::string& line : lines) hostLog(line.c_str());
}

void resetLogForTesting() noexcept {
  gHostThread.store(std::thread::id());
  try {
    std::lock_guard<std::mutex> lock(queueMutex());
    queue().clear();
    gPending.exchange(false);
  } catch (...) {
  }
}

}  // namespace fx

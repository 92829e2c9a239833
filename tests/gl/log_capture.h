// Collects what reaches the host log sink.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "gl/log.h"

// The sink is a plain function pointer without a context argument, hence the static state, which
// instances share.
struct LogCapture {
  static inline std::mutex mutex;
  static inline std::vector<std::string> lines;

  static void sink(const char* line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(line);
  }
  LogCapture() {
    lines.clear();
    fx::setLogSink(&sink);
  }
  ~LogCapture() { fx::setLogSink(nullptr); }
  // Swapping empties the list, so a second take returns just the lines that came after the first.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
};

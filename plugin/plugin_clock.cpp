/*
 * Seconds on a monotonic clock, counted from the first reading in the process, so all callers
 * share one origin.
 */
#include "plugin/plugin_clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

#ifdef QEV_TEST_SEAMS
std::atomic<bool> gOverride{false};
std::atomic<double> gOverrideSeconds{0.0};
#endif

}  // namespace

double pluginClockSeconds() {
  // A function-local static: initialised once, safe when instances start together.
  static const int64_t origin = steadyNanoseconds();
#ifdef QEV_TEST_SEAMS
  if (gOverride.load()) return gOverrideSeconds.load();
#endif
  // Subtracting while still integers keeps the difference exact before it becomes a double:
  // 1500000000 ns gives 1.5.
  return static_cast<double>(steadyNanoseconds() - origin) / 1e9;
}

#ifdef QEV_TEST_SEAMS
void setPluginClockOverride(bool enabled, double seconds) {
  // The value goes in before the flag, so a reader that sees the override enabled never gets the
  // earlier seconds.
  gOverrideSeconds.store(seconds);
  gOverride.store(enabled);
}
#endif

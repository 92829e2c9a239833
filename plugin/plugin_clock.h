// The plugin's own clock: seconds since a process-wide origin on the steady clock.
// The origin is taken on the first call, from any instance.
#pragma once

double pluginClockSeconds();

#ifdef QEV_TEST_SEAMS
// Test builds only: the clock answers `seconds` until cleared.
void setPluginClockOverride(bool enabled, double seconds);
#endif

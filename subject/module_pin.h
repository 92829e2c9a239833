// Keeps the library that holds this code loaded until the process ends, so that a
// host unloading the plugin can never pull the code out from under a worker thread.
#pragma once

namespace fx {

// Pins once per process (later calls do nothing); true when the library is pinned
// (or the code lives in the executable, which is never unloaded).
bool pinModule() noexcept;

}  // namespace fx

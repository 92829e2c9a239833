// The library's printf-style log to the host, usable from any thread.
//
// Lines logged on the host thread (the thread that last called pumpLog) go to the
// host at once; lines from other threads wait in a queue of at most 32 until the
// next pump on the host thread.
#pragma once

namespace fx {

using LogSink = void (*)(const char* line);

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void log(const char* format, ...) noexcept;

// Registers the calling thread as the host thread and delivers queued lines.
void pumpLog() noexcept;

// The host log function: hands a non-null line to the registered sink, if any.
void hostLog(const char* line) noexcept;

// Sets (or clears, with null) the sink behind hostLog; the FFGL layer's
// SetLogCallback export lands here, and tests use it too.
void setLogSink(LogSink sink) noexcept;

// Back to the state at load: no host thread, empty queue. For tests that need a
// fresh log within one process.
void resetLogForTesting() noexcept;

}  // namespace fx

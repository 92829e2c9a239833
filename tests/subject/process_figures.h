// What the process holds as the operating system counts it: its threads and its
// resident memory (the working set under Windows).
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace process_figures {

inline int threadCount() {
  int n = 0;
#ifdef _WIN32
  // No /proc on Windows: count this process's threads in a toolhelp snapshot.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e;
  e.dwSize = sizeof(e);
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    n += e.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snap);
#else
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
#endif
  return n;
}

// A joined thread can stay listed for a moment (the kernel wakes the joiner before it
// reaps the thread), so give the count up to 5 s to reach `expected`; a thread that
// is really left behind still shows.
inline int threadCountSettled(int expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = threadCount();
  while (n != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threadCount();
  }
  return n;
}

constexpr double kMB = 1 << 20;

inline double residentMB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof(c);
  return GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof(c)) ? static_cast<double>(c.WorkingSetSize) / kMB : 0;
#else
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMB;
#endif
}

// What the resident memory is made of, as Linux counts it (anonymous, file pages,
// shared memory); empty elsewhere.
inline std::string residentKinds() {
  std::string out;
#ifndef _WIN32
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f)) {
      long kb = 0;
      char name[32];
      if (std::sscanf(line, "Rss%31[A-Za-z]: %ld kB", name, &kb) == 2) {
        char item[64];
        std::snprintf(item, sizeof(item), "%s%s %.1f MB", out.empty() ? "" : ", ", name, kb / 1024.0);
        out += item;
      }
    }
    std::fclose(f);
  }
#endif
  return out;
}

}  // namespace process_figures

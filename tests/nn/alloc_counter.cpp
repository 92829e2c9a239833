// Replaces the global allocation functions of the test binary to count allocations, so that
// tests can show a stretch of code allocates nothing. Kept in its own file so no caller sees
// (and inlines) the replacements.
#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/nn/alloc_counter.h"

namespace {
std::atomic<long> gAllocations{0};
}

long allocationCount() { return gAllocations.load(); }

void* operator new(std::size_t n) {
  ++gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
// The nothrow forms too (std::stable_sort's buffer comes from one): left to the runtime, they
// would hand out memory that the replaced delete above frees with std::free.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++gAllocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

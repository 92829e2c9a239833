/*
 * Maps pages straight from the system and ties them to a move-only owner, whose moves all go
 * through swap so that one block at a time holds the pages.
 */
#include "nn/page_block.h"

#include <atomic>
#include <new>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace nn {
namespace {

std::atomic<unsigned long long> gPageAllocations{0};

}  // namespace

unsigned long long pageAllocations() noexcept { return gPageAllocations.load(std::memory_order_relaxed); }

void* allocatePages(size_t bytes) {
  // A zero-length mapping is refused by the system; freePages turns 0 into 1 likewise, so munmap
  // gets the mapped length.
  if (bytes == 0) bytes = 1;
  gPageAllocations.fetch_add(1, std::memory_order_relaxed);
#ifdef _WIN32
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
#else
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#endif
  return p;
}

void freePages(void* pages, size_t bytes) noexcept {
  if (!pages) return;
#ifdef _WIN32
  (void)bytes;
  // MEM_RELEASE requires size 0 and frees the whole reservation.
  VirtualFree(pages, 0, MEM_RELEASE);
#else
  munmap(pages, bytes == 0 ? 1 : bytes);
#endif
}

PageBlock::PageBlock(size_t bytes) {
  if (bytes == 0) return;
  data_ = allocatePages(bytes);
  bytes_ = bytes;
}

PageBlock::~PageBlock() { freePages(data_, bytes_); }

PageBlock::PageBlock(PageBlock&& other) noexcept { swap(other); }

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  // Moving the old pages out first leaves this block empty, so the swap empties other and the old
  // pages go on return.
  PageBlock gone(std::move(*this));
  swap(other);
  return *this;
}

void PageBlock::swap(PageBlock& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(bytes_, other.bytes_);
}

}  // namespace nn

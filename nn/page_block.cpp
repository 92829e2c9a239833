#include "nn/page_block.h"

#include <new>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace nn {

PageBlock::PageBlock(size_t bytes) {
  if (bytes == 0) return;
#ifdef _WIN32
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
#else
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#endif
  data_ = p;
  bytes_ = bytes;
}

PageBlock::~PageBlock() {
  if (!data_) return;
#ifdef _WIN32
  VirtualFree(data_, 0, MEM_RELEASE);
#else
  munmap(data_, bytes_);
#endif
}

PageBlock::PageBlock(PageBlock&& other) noexcept { swap(other); }

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  PageBlock gone(std::move(*this));
  swap(other);
  return *this;
}

void PageBlock::swap(PageBlock& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(bytes_, other.bytes_);
}

}  // namespace nn

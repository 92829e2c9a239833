// One block of whole pages taken straight from the system (mmap / VirtualAlloc) and
// given straight back when it goes. A network's tensors, 10 to 30 MB, live in one
// such block: allocated through the C library on a worker thread, they stayed in
// that thread's heap after the worker ended, and the heap grew from one instance to
// the next. The pages arrive zero-filled and are committed as they are first touched.
#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace nn {

// `bytes` (at least 1) zero-filled bytes of whole pages; throws std::bad_alloc.
void* allocatePages(size_t bytes);
void freePages(void* pages, size_t bytes) noexcept;
// How many allocations of pages the process has made (an allocation-free frame road
// makes none).
unsigned long long pageAllocations() noexcept;

class PageBlock {
 public:
  PageBlock() = default;
  // `bytes` zero-filled bytes; 0 gives an empty block. Throws std::bad_alloc.
  explicit PageBlock(size_t bytes);
  ~PageBlock();
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  void* data() const { return data_; }
  size_t size() const { return bytes_; }
  void swap(PageBlock& other) noexcept;

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

// A standard allocator over whole pages, for buffers of 100 KB and more that a
// worker thread grows once and keeps: they go back to the system with their
// container, where a thread's heap would keep them for allocations that never come.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer watches the heap, not pages of our own: it gets the heap.
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
#else
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocatePages(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { freePages(p, n * sizeof(T)); }
#endif
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
  friend bool operator!=(const PageAllocator&, const PageAllocator&) { return false; }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace nn

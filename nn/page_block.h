// One block of whole pages taken straight from the system (mmap / VirtualAlloc) and
// given straight back when it goes. A network's tensors, 10 to 30 MB, live in one
// such block: allocated through the C library on a worker thread, they stayed in
// that thread's heap after the worker ended, and the heap grew from one instance to
// the next. The pages arrive zero-filled and are committed as they are first touched.
#pragma once
#include <cstddef>

namespace nn {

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

}  // namespace nn

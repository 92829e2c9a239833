// Layer kernels: one entry per layer kind, each with a vectorised kernel per instruction-set
// level (`Runner::run` uses the runner's level) and the scalar reference written straight from
// the definitions. The same table drives the runner, the bit-exactness tests and the benchmarks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nn/isa.h"
#include "nn/net.h"

namespace nn {

// Everything a kernel reads and writes. `in2` is null for kinds with one input; `weights` and
// `bias` are set for the weighted kinds only (Conv2D kernel already re-laid, output channel
// fastest).
struct KernelArgs {
  const LayerDesc* desc;
  const float* in;
  TensorDesc inShape;
  const float* in2;
  TensorDesc in2Shape;
  float* out;
  TensorDesc outShape;
  const float* weights;
  const float* bias;
  // Optional, vectorised kernels of Conv2D, DepthwiseConv2D, Add and Mul only: the layers that
  // follow and read nothing but this output (and, for an Add, one more tensor of the same size),
  // done while the value is still in a register. `post` receives, at the same index as the value
  // v itself, what the next layer computes from it: g(v) for an activation `postKind`
  // (HardSwish, Relu, Relu6), or f(v + other) (`otherFirst`: f(other + v)) for `postKind` Add
  // with fused activation `postAct`; then `post2`, when set, the activation `post2Kind` of that.
  float* post = nullptr;
  int32_t postKind = 0;
  const float* other = nullptr;
  bool otherFirst = false;
  int32_t postAct = 0;
  float* post2 = nullptr;
  int32_t post2Kind = 0;
};

// Whether an activation layer of `kind` can ride along with its producer (KernelArgs::post).
inline bool isPostKind(int32_t kind) {
  return kind == LayerKind::HardSwish || kind == LayerKind::Relu || kind == LayerKind::Relu6;
}
inline bool takesPost(int32_t kind) {
  return kind == LayerKind::Conv2D || kind == LayerKind::DepthwiseConv2D || kind == LayerKind::Add ||
         kind == LayerKind::Mul;
}

using KernelFn = void (*)(const KernelArgs&);

struct KernelEntry {
  const char* name;
  KernelFn levels[kIsaCount];  // indexed by Isa; bit-identical to `reference`
  KernelFn reference;          // scalar oracle for the tests
  // Only call a level's kernel when isaSupported(level).
  KernelFn at(Isa isa) const { return levels[int(isa)]; }
};

constexpr int32_t kKindCount = 18;  // kinds 0..17; 0 has no kernel
// Indexed by kind. Entry 0 (None) holds null functions.
extern const KernelEntry kKernels[kKindCount];

inline const KernelEntry* kernelFor(int32_t kind) {
  return kind >= 1 && kind < kKindCount ? &kKernels[kind] : nullptr;
}

inline size_t elementCount(const TensorDesc& t) {
  return size_t(int64_t(t.n) * t.h * t.w * t.c);
}

// Weights a layer owns (kernel halves, without the bias); 0 for weightless kinds.
int64_t kernelWeightCount(const LayerDesc& d, const TensorDesc& in, const TensorDesc& out);
// Multiply-adds of one layer (full kernel windows, padding taps included) and of a network.
int64_t layerMultiplyAdds(const LayerDesc& d, const TensorDesc& in, const TensorDesc& out);
int64_t netMultiplyAdds(const NetDesc& net);

#define NN_KERNEL_LIST(X)                                                           \
  X(conv2d) X(depthwiseConv2d) X(hardSwish) X(relu) X(relu6) X(sigmoid) X(add)      \
  X(mul) X(mean) X(averagePool2d) X(maxPool2d) X(resize) X(pad) X(reshape) X(concat) \
  X(transposeConv2d) X(depthToSpace)

#define NN_DECLARE_KERNEL(name) void name(const KernelArgs& a);
namespace sse2 {
NN_KERNEL_LIST(NN_DECLARE_KERNEL)
}
namespace avx2 {
NN_KERNEL_LIST(NN_DECLARE_KERNEL)
}
namespace avx512 {
NN_KERNEL_LIST(NN_DECLARE_KERNEL)
}
namespace ref {
NN_KERNEL_LIST(NN_DECLARE_KERNEL)
}
#undef NN_DECLARE_KERNEL

}  // namespace nn

// The kernel table (per kind: one kernel per instruction-set level and the reference) and the
// multiply-add counts the benchmarks report.
#include "nn/kernels.h"

namespace nn {

// Turns one kernel name into a table row: its text, the same-named function of each level
// namespace in Isa order, and the scalar one. kernelFor indexes the table by kind number, so a row
// inserted in the middle would hand later kinds the wrong kernel. The counting functions below
// work from layer and tensor shapes alone.
#define NN_ENTRY(name) {#name, {sse2::name, avx2::name, avx512::name}, ref::name}
const KernelEntry kKernels[kKindCount] = {
    {"none", {nullptr, nullptr, nullptr}, nullptr},  // 0
    NN_ENTRY(conv2d),                                // 1
    NN_ENTRY(depthwiseConv2d),                       // 2
    NN_ENTRY(hardSwish),                             // 3
    NN_ENTRY(relu),                                  // 4
    NN_ENTRY(relu6),                                 // 5
    NN_ENTRY(sigmoid),                               // 6
    NN_ENTRY(add),                                   // 7
    NN_ENTRY(mul),                                   // 8
    NN_ENTRY(mean),                                  // 9
    NN_ENTRY(averagePool2d),                         // 10
    NN_ENTRY(maxPool2d),                             // 11
    NN_ENTRY(resize),                                // 12
    NN_ENTRY(pad),                                   // 13
    NN_ENTRY(reshape),                               // 14
    NN_ENTRY(concat),                                // 15
    NN_ENTRY(transposeConv2d),                       // 16
    NN_ENTRY(depthToSpace),                          // 17
};
#undef NN_ENTRY

int64_t kernelWeightCount(const LayerDesc& d, const TensorDesc& in, const TensorDesc& out) {
  switch (d.kind) {
    case LayerKind::Conv2D:
    case LayerKind::TransposeConv2D:
      // Widening the first factor keeps the whole product in 64 bits. A 3x3 convolution from 16 to
      // 32 channels gives 3·32·3·16 = 4608; a depthwise one on 32 channels gives 3·32·3 = 288.
      return int64_t(d.kernelH) * out.c * d.kernelW * in.c;
    case LayerKind::DepthwiseConv2D:
      return int64_t(d.kernelH) * out.c * d.kernelW;
    default:
      return 0;
  }
}

int64_t layerMultiplyAdds(const LayerDesc& d, const TensorDesc& in, const TensorDesc& out) {
  switch (d.kind) {
    case LayerKind::Conv2D:
    case LayerKind::DepthwiseConv2D:
      return int64_t(out.h) * out.w * kernelWeightCount(d, in, out);
    case LayerKind::TransposeConv2D:
      // The kernel is applied once per input pixel here, so the input size sets the count.
      return int64_t(in.h) * in.w * kernelWeightCount(d, in, out);
    default:
      return 0;
  }
}

int64_t netMultiplyAdds(const NetDesc& net) {
  int64_t total = 0;
  for (int32_t i = 0; i < net.layerCount; ++i) {
    const LayerDesc& d = net.layers[i];
    // A negative index names no tensor and would read before the start of net.tensors.
    if (d.input < 0 || d.output < 0) continue;
    total += layerMultiplyAdds(d, net.tensors[d.input], net.tensors[d.output]);
  }
  return total;
}

}  // namespace nn

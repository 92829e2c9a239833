/*
 * Counts weights and multiply-adds from the descriptor tables alone, a layer's work being its
 * kernel weights times the positions the kernel is applied at.
 */
#include "nn/kernels.h"

namespace nn {

int64_t kernelWeightCount(const LayerDesc& d, const TensorDesc& in, const TensorDesc& out) {
  switch (d.kind) {
    case Conv2D:
    case TransposeConv2D:
      // Widening the first factor keeps the whole product in 64 bits.
      return int64_t(d.kernelH) * out.c * d.kernelW * in.c;
    case DepthwiseConv2D:
      return int64_t(d.kernelH) * out.c * d.kernelW;
    default:
      return 0;
  }
}

int64_t layerMultiplyAdds(const LayerDesc& d, const TensorDesc& in, const TensorDesc& out) {
  switch (d.kind) {
    case Conv2D:
    case DepthwiseConv2D:
      return int64_t(out.h) * out.w * kernelWeightCount(d, in, out);
    case TransposeConv2D:
      // The kernel is applied once per input pixel here, so the input size counts.
      return int64_t(in.h) * in.w * kernelWeightCount(d, in, out);
    default:
      return 0;
  }
}

int64_t netMultiplyAdds(const NetDesc& net) {
  int64_t total = 0;
  for (int32_t i = 0; i < net.layerCount; ++i) {
    const LayerDesc& d = net.layers[i];
    if (d.input < 0 || d.output < 0) continue;
    total += layerMultiplyAdds(d, net.tensors[d.input], net.tensors[d.output]);
  }
  return total;
}

}  // namespace nn

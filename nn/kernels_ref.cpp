// Scalar reference kernels: each written straight from its definition, one output element at a
// time, as the oracle the vectorised kernels are held against bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/kernel_common.h"
#include "nn/kernels.h"

namespace nn {
namespace ref {

// Computes each output pixel as bias plus weighted input taps, then the fused activation; the
// depthwise and pooling kernels below walk their windows the same way. Pixels are stored row by
// row with their channels together, as pixelIndex lays them out. Float addition is not
// associative, so the order of the sums is part of the result: changing a loop order here can
// break bit equality with the vectorised kernels. Taps outside the input are skipped, not added as
// zeros. The output doubles as the accumulator, so it must not overlap the input.
void conv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w, oc = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  const float* W = a.weights;
  const float* B = a.bias;
  // With a 1x1 kernel and unit strides the image is a flat list of pixels, which needs input and
  // output of equal height and width. The sums run in the same order as in the general path, whose
  // weight index reduces to i·oc + o when ky = kx = 0.
  if (kh == 1 && kw == 1 && sh == 1 && sw == 1) {
    const ptrdiff_t P = ptrdiff_t(oh) * ow;
    for (ptrdiff_t p = 0; p < P; ++p) {
      float* out = a.out + p * oc;
      for (int o = 0; o < oc; ++o) out[o] = B[o];
      for (int i = 0; i < ic; ++i) {
        const float x = a.in[p * ic + i];
        for (int o = 0; o < oc; ++o) out[o] = out[o] + W[ptrdiff_t(i) * oc + o] * x;
      }
      for (int o = 0; o < oc; ++o) out[o] = applyAct(out[o], d.act);
    }
    return;
  }
  // For example k = 3, s = 2, 224 rows in and 112 out give extra = 3 + 222 − 224 = 1 and padTop =
  // 0: the last window covers rows 222 to 224, and row 224 is skipped.
  const int padTop = samePadBefore(d.padMode, kh, sh, oh, ih);
  const int padLeft = samePadBefore(d.padMode, kw, sw, ow, iw);
  for (int oy = 0; oy < oh; ++oy) {
    for (int ox = 0; ox < ow; ++ox) {
      float* out = a.out + pixelIndex(oy, ox, ow, oc);
      for (int o = 0; o < oc; ++o) out[o] = B[o];
      for (int ky = 0; ky < kh; ++ky) {
        const int iy = oy * sh - padTop + ky;
        if (iy < 0 || iy >= ih) continue;
        for (int kx = 0; kx < kw; ++kx) {
          const int ix = ox * sw - padLeft + kx;
          if (ix < 0 || ix >= iw) continue;
          for (int i = 0; i < ic; ++i) {
            const float x = a.in[pixelIndex(iy, ix, iw, ic) + i];
            for (int o = 0; o < oc; ++o)
              out[o] = out[o] + W[((ptrdiff_t(ky) * kw + kx) * ic + i) * oc + o] * x;
          }
        }
      }
      for (int o = 0; o < oc; ++o) out[o] = applyAct(out[o], d.act);
    }
  }
}

// Each channel has its own filter, with weights laid out as [ky][kx][channel], and channels are
// not mixed. The input is indexed with the output's channel count, so the two counts must agree.
void depthwiseConv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w;
  const int oh = a.outShape.h, ow = a.outShape.w, c = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  const int padTop = samePadBefore(d.padMode, kh, sh, oh, ih);
  const int padLeft = samePadBefore(d.padMode, kw, sw, ow, iw);
  for (int oy = 0; oy < oh; ++oy) {
    for (int ox = 0; ox < ow; ++ox) {
      float* out = a.out + pixelIndex(oy, ox, ow, c);
      for (int k = 0; k < c; ++k) out[k] = a.bias[k];
      for (int ky = 0; ky < kh; ++ky) {
        const int iy = oy * sh - padTop + ky;
        if (iy < 0 || iy >= ih) continue;
        for (int kx = 0; kx < kw; ++kx) {
          const int ix = ox * sw - padLeft + kx;
          if (ix < 0 || ix >= iw) continue;
          for (int k = 0; k < c; ++k)
            out[k] = out[k] + a.in[pixelIndex(iy, ix, iw, c) + k] *
                                  a.weights[(ptrdiff_t(ky) * kw + kx) * c + k];
        }
      }
      for (int k = 0; k < c; ++k) out[k] = applyAct(out[k], d.act);
    }
  }
}

// Works in the scatter direction: each input pixel adds its weighted kernel to the output pixels
// it covers, and what falls outside is dropped. With k = 4, s = 2, 8 rows in and 16 out, extra is
// 4 + 14 − 16 = 2 and padTop 1, so input row 0 reaches output rows −1 to 2 and loses the first.
// Weights are laid out as [o][ky][kx][i], unlike conv2d's, and no activation is applied.
void transposeConv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w, oc = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  const int padTop = transposePadBefore(kh, sh, ih, oh);
  const int padLeft = transposePadBefore(kw, sw, iw, ow);
  // The bias has to be in place before the scatter, since neighbouring input pixels add to the
  // same output pixel.
  for (ptrdiff_t p = 0; p < ptrdiff_t(oh) * ow; ++p)
    for (int o = 0; o < oc; ++o) a.out[p * oc + o] = a.bias[o];
  for (int iy = 0; iy < ih; ++iy) {
    for (int ix = 0; ix < iw; ++ix) {
      const float* in = a.in + pixelIndex(iy, ix, iw, ic);
      for (int ky = 0; ky < kh; ++ky) {
        const int oy = iy * sh - padTop + ky;
        if (oy < 0 || oy >= oh) continue;
        for (int kx = 0; kx < kw; ++kx) {
          const int ox = ix * sw - padLeft + kx;
          if (ox < 0 || ox >= ow) continue;
          for (int o = 0; o < oc; ++o) {
            // The sum over input channels is finished before it joins the output; adding the
            // products to the output one by one would round differently.
            float s = 0.0f;
            for (int i = 0; i < ic; ++i)
              s = s + in[i] * a.weights[((ptrdiff_t(o) * kh + ky) * kw + kx) * ic + i];
            float& out = a.out[pixelIndex(oy, ox, ow, oc) + o];
            out = s + out;
          }
        }
      }
    }
  }
}

// For x = 1, t is 4 and the result about 0.667. A NaN fails both comparisons and carries through.
// The product x·t comes before the scaling, since another grouping can round differently.
void hardSwish(const KernelArgs& a) {
  const size_t n = elementCount(a.outShape);
  for (size_t e = 0; e < n; ++e) {
    const float x = a.in[e];
    float t = x + 3.0f;
    if (t < 0.0f) t = 0.0f;
    if (t > 6.0f) t = 6.0f;
    a.out[e] = (x * t) * kOneSixth;
  }
}

void relu(const KernelArgs& a) {
  const size_t n = elementCount(a.outShape);
  for (size_t e = 0; e < n; ++e) a.out[e] = a.in[e] > 0.0f ? a.in[e] : 0.0f;
}

// Uses the same comparisons as applyAct, so a separate layer and a fused activation agree: NaN
// passes through and −0 stays −0.
void relu6(const KernelArgs& a) {
  const size_t n = elementCount(a.outShape);
  for (size_t e = 0; e < n; ++e) {
    const float x = a.in[e];
    a.out[e] = x < 0.0f ? 0.0f : (x > 6.0f ? 6.0f : x);
  }
}

void sigmoid(const KernelArgs& a) {
  const size_t n = elementCount(a.outShape);
  for (size_t e = 0; e < n; ++e) a.out[e] = sigmoidOf(a.in[e]);
}

namespace {
// An operand with fewer elements than the output is taken as one value per channel: with c = 3,
// element 7 uses its entry 7 % 3 = 1. It must therefore hold at least c values. An empty output
// never reaches the modulo.
template <bool kMul>
void binary(const KernelArgs& a) {
  const size_t E = elementCount(a.outShape);
  const size_t c = size_t(a.outShape.c);
  const bool fullA = elementCount(a.inShape) == E;
  const bool fullB = elementCount(a.in2Shape) == E;
  for (size_t e = 0; e < E; ++e) {
    const float x = a.in[fullA ? e : e % c];
    const float y = a.in2[fullB ? e : e % c];
    a.out[e] = applyAct(kMul ? x * y : x + y, a.desc->act);
  }
}
}  // namespace

void add(const KernelArgs& a) { binary<false>(a); }
void mul(const KernelArgs& a) { binary<true>(a); }

// Averages over height and width, leaving one value per channel. Sums build up in the output pixel
// by pixel and are divided once at the end.
void mean(const KernelArgs& a) {
  const int c = a.inShape.c;
  if (c < 1) return;
  const ptrdiff_t P = ptrdiff_t(a.inShape.h) * a.inShape.w;
  for (int k = 0; k < c; ++k) a.out[k] = 0.0f;
  for (ptrdiff_t p = 0; p < P; ++p)
    for (int k = 0; k < c; ++k) a.out[k] = a.out[k] + a.in[p * c + k];
  for (int k = 0; k < c; ++k) a.out[k] = a.out[k] / float(P);
}

namespace {
// Tracks both the maximum and the sum; kMax picks which one is used. A NaN fails v > m and is
// passed over by the maximum, but it spreads through the average.
template <bool kMax>
void pool(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, c = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w;
  if (oh < 1 || ow < 1 || c < 1) return;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  const int padTop = samePadBefore(d.padMode, kh, sh, oh, ih);
  const int padLeft = samePadBefore(d.padMode, kw, sw, ow, iw);
  for (int oy = 0; oy < oh; ++oy) {
    for (int ox = 0; ox < ow; ++ox) {
      for (int k = 0; k < c; ++k) {
        float m = kMaxPoolStart, s = 0.0f;
        int q = 0;
        for (int ky = 0; ky < kh; ++ky) {
          const int iy = oy * sh - padTop + ky;
          if (iy < 0 || iy >= ih) continue;
          for (int kx = 0; kx < kw; ++kx) {
            const int ix = ox * sw - padLeft + kx;
            if (ix < 0 || ix >= iw) continue;
            const float v = a.in[pixelIndex(iy, ix, iw, c) + k];
            if (v > m) m = v;
            s = s + v;
            ++q;
          }
        }
        // The average divides by the taps inside the input, not by kh·kw: a 3x3 window centred on
        // a corner pixel divides by 4. The lower bound of 1 avoids 0/0 when a window has no taps.
        const float r = kMax ? m : s / float(std::max(q, 1));
        a.out[pixelIndex(oy, ox, ow, c) + k] = applyAct(r, d.act);
      }
    }
  }
}
}  // namespace

void averagePool2d(const KernelArgs& a) { pool<false>(a); }
void maxPool2d(const KernelArgs& a) { pool<true>(a); }

// The mode comes from reused descriptor fields: padMode 1 copies the nearest pixel, anything else
// blends four; for blending, nonzero strideW aligns the corners and nonzero strideH samples at
// pixel centres.
void resize(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, c = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w;
  if (d.padMode == 1) {
    for (int oy = 0; oy < oh; ++oy) {
      const int iy = int(std::min<int64_t>(ih - 1, int64_t(ih) * oy / oh));
      for (int ox = 0; ox < ow; ++ox) {
        const int ix = int(std::min<int64_t>(iw - 1, int64_t(iw) * ox / ow));
        for (int k = 0; k < c; ++k)
          a.out[pixelIndex(oy, ox, ow, c) + k] = a.in[pixelIndex(iy, ix, iw, c) + k];
      }
    }
    return;
  }
  float scaleY = float(ih) / float(oh), scaleX = float(iw) / float(ow);
  // Maps the last output row onto the last input row: 3 rows to 5 give 2/4 = 0.5, and row 4 lands
  // on 2. A single output row keeps the plain ratio, avoiding division by zero.
  if (d.strideW != 0) {
    if (oh > 1) scaleY = float(ih - 1) / float(oh - 1);
    if (ow > 1) scaleX = float(iw - 1) / float(ow - 1);
  }
  for (int oy = 0; oy < oh; ++oy) {
    const float y = d.strideH != 0 ? (float(oy) + 0.5f) * scaleY - 0.5f : float(oy) * scaleY;
    const int y0 = std::min(ih - 1, std::max(0, int(std::floor(y))));
    // No lower clamp is needed, as y is at least −0.5 and its ceiling at least 0. Going from 2
    // rows to 4 at pixel centres, row 0 gives y = −0.25: y0 and y1 are both 0, and the weights
    // 1.25 and −0.25 still sum to 1.
    const int y1 = std::min(ih - 1, int(std::ceil(y)));
    const float dy = y - float(y0);
    for (int ox = 0; ox < ow; ++ox) {
      const float x = d.strideH != 0 ? (float(ox) + 0.5f) * scaleX - 0.5f : float(ox) * scaleX;
      const int x0 = std::min(iw - 1, std::max(0, int(std::floor(x))));
      const int x1 = std::min(iw - 1, int(std::ceil(x)));
      const float dx = x - float(x0);
      for (int k = 0; k < c; ++k) {
        const float q00 = a.in[pixelIndex(y0, x0, iw, c) + k];
        const float q01 = a.in[pixelIndex(y0, x1, iw, c) + k];
        const float q10 = a.in[pixelIndex(y1, x0, iw, c) + k];
        const float q11 = a.in[pixelIndex(y1, x1, iw, c) + k];
        a.out[pixelIndex(oy, ox, ow, c) + k] =
            q00 * (1.0f - dy) * (1.0f - dx) + q01 * (1.0f - dy) * dx + q10 * dy * (1.0f - dx) + q11 * dy * dx;
      }
    }
  }
}

// The descriptor's strideW, padMode and weightOffset hold the leading rows, columns and channels
// to add; trailing padding follows from the output shape. With 1, 2 and 0, input pixel (0, 0)
// lands at (1, 2).
void pad(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const size_t n = elementCount(a.outShape);
  for (size_t e = 0; e < n; ++e) a.out[e] = 0.0f;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int ow = a.outShape.w, oc = a.outShape.c;
  for (int iy = 0; iy < ih; ++iy)
    for (int ix = 0; ix < iw; ++ix)
      for (int k = 0; k < ic; ++k)
        a.out[pixelIndex(iy + d.strideW, ix + d.padMode, ow, oc) + d.weightOffset + k] =
            a.in[pixelIndex(iy, ix, iw, ic) + k];
}

void reshape(const KernelArgs& a) {
  // The smaller count bounds the copy, so neither buffer is overrun.
  const size_t n = std::min(elementCount(a.inShape), elementCount(a.outShape));
  for (size_t e = 0; e < n; ++e) a.out[e] = a.in[e];
}

void concat(const KernelArgs& a) {
  const size_t n1 = elementCount(a.inShape), n2 = elementCount(a.in2Shape);
  // Axis 3 joins channels, so the inputs alternate pixel by pixel: with c1 = 2 and c2 = 3, pixel 1
  // fills elements 5 to 9. Both inputs need the same pixel count. Other axes append the second
  // input whole, which matches a join along rows when the batch is 1.
  if (a.desc->strideW == 3) {
    const size_t c1 = size_t(a.inShape.c), c2 = size_t(a.in2Shape.c);
    if (c1 < 1 || n1 < c1) return;
    const size_t P = n1 / c1;
    for (size_t p = 0; p < P; ++p) {
      for (size_t k = 0; k < c1; ++k) a.out[p * (c1 + c2) + k] = a.in[p * c1 + k];
      for (size_t k = 0; k < c2; ++k) a.out[p * (c1 + c2) + c1 + k] = a.in2[p * c2 + k];
    }
    return;
  }
  for (size_t e = 0; e < n1; ++e) a.out[e] = a.in[e];
  for (size_t e = 0; e < n2; ++e) a.out[n1 + e] = a.in2[e];
}

void depthToSpace(const KernelArgs& a) {
  // Output (y·b + dy, x·b + dx, k) is input (y, x, (dy·b + dx)·oc + k).
  const int b = a.desc->strideW;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int ow = a.outShape.w, oc = a.outShape.c;
  // Too few input channels would make the copy read into the next pixel, so the output is left
  // untouched.
  if (b < 1 || int64_t(oc) * b * b > ic) return;
  for (int y = 0; y < ih; ++y)
    for (int x = 0; x < iw; ++x)
      for (int dy = 0; dy < b; ++dy)
        for (int dx = 0; dx < b; ++dx)
          for (int k = 0; k < oc; ++k)
            a.out[pixelIndex(y * b + dy, x * b + dx, ow, oc) + k] =
                a.in[pixelIndex(y, x, iw, ic) + (dy * b + dx) * oc + k];
}

}  // namespace ref
}  // namespace nn

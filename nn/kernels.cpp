// SSE2 kernels. Vector lanes are always independent output elements (or, in the transposed
// convolution, products that are then summed one by one), and every output element sees the
// same sequence of roundings as in the reference kernels, so results are bit-identical to them.
// Accumulators stay in registers across the reduction; that changes where a partial sum lives,
// never the order in which it is formed.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/kernel_common.h"
#include "nn/kernels.h"

#if defined(__GNUC__) && !defined(__clang__)
#define NN_UNROLL _Pragma("GCC unroll 16")
#else
#define NN_UNROLL
#endif

namespace nn {
namespace sse {
namespace {

inline __m128 actVec(__m128 v, int32_t act) {
  if (act == ActRelu) return _mm_max_ps(v, _mm_setzero_ps());  // v > 0 ? v : 0
  if (act == ActRelu6)  // (0 > v ? 0 : v), then (6 < t ? 6 : t): NaN passes like the scalar form
    return _mm_min_ps(_mm_set1_ps(6.0f), _mm_max_ps(_mm_setzero_ps(), v));
  return v;
}

// --- conv2d ------------------------------------------------------------------------------

// NP output pixels x NV vectors of output channels starting at o0. Pixel p's first tap reads
// in[base + p * pixStride]; taps run over rows [ky0, ky1) and columns [kx0, kx1).
template <int NP, int NV>
inline void convBlock(const float* in, ptrdiff_t base, ptrdiff_t pixStride, ptrdiff_t rowStride, int ky0, int ky1,
                      int kx0, int kx1, int kw, int ic, int oc, const float* W, const float* B,
                      int o0, float* out, ptrdiff_t outStride, int32_t act) {
  __m128 acc[NP][NV];
  NN_UNROLL for (int v = 0; v < NV; ++v) {
    const __m128 b = _mm_loadu_ps(B + o0 + 4 * v);
    NN_UNROLL for (int p = 0; p < NP; ++p) acc[p][v] = b;
  }
  for (int ky = ky0; ky < ky1; ++ky) {
    for (int kx = kx0; kx < kx1; ++kx) {
      const float* x = in + (base + ky * rowStride + ptrdiff_t(kx) * ic);
      const float* w = W + (ptrdiff_t(ky) * kw + kx) * ic * oc + o0;
      for (int i = 0; i < ic; ++i, w += oc) {
        __m128 wv[NV];
        NN_UNROLL for (int v = 0; v < NV; ++v) wv[v] = _mm_loadu_ps(w + 4 * v);
        NN_UNROLL for (int p = 0; p < NP; ++p) {
          const __m128 xv = _mm_set1_ps(x[p * pixStride + i]);
          NN_UNROLL for (int v = 0; v < NV; ++v)
            acc[p][v] = _mm_add_ps(acc[p][v], _mm_mul_ps(wv[v], xv));
        }
      }
    }
  }
  NN_UNROLL for (int p = 0; p < NP; ++p) {
    NN_UNROLL for (int v = 0; v < NV; ++v)
      _mm_storeu_ps(out + p * outStride + o0 + 4 * v, actVec(acc[p][v], act));
  }
}

template <int NP>
inline void convPixels(const float* in, ptrdiff_t base, ptrdiff_t pixStride, ptrdiff_t rowStride, int ky0, int ky1,
                       int kx0, int kx1, int kw, int ic, int oc, const float* W, const float* B,
                       float* out, int32_t act) {
  int o = 0;
  for (; o + 12 <= oc; o += 12)
    convBlock<NP, 3>(in, base, pixStride, rowStride, ky0, ky1, kx0, kx1, kw, ic, oc, W, B, o, out, oc, act);
  if (o + 8 <= oc) {
    convBlock<NP, 2>(in, base, pixStride, rowStride, ky0, ky1, kx0, kx1, kw, ic, oc, W, B, o, out, oc, act);
    o += 8;
  }
  if (o + 4 <= oc) {
    convBlock<NP, 1>(in, base, pixStride, rowStride, ky0, ky1, kx0, kx1, kw, ic, oc, W, B, o, out, oc, act);
    o += 4;
  }
  for (; o < oc; ++o) {
    for (int p = 0; p < NP; ++p) {
      float s = B[o];
      for (int ky = ky0; ky < ky1; ++ky) {
        for (int kx = kx0; kx < kx1; ++kx) {
          const float* x = in + (base + p * pixStride + ky * rowStride + ptrdiff_t(kx) * ic);
          const float* w = W + (ptrdiff_t(ky) * kw + kx) * ic * oc + o;
          for (int i = 0; i < ic; ++i) s = s + w[ptrdiff_t(i) * oc] * x[i];
        }
      }
      out[p * ptrdiff_t(oc) + o] = applyAct(s, act);
    }
  }
}

}  // namespace

void conv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w, oc = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  const float* W = a.weights;
  const float* B = a.bias;
  constexpr int NP = 4;
  if (kh == 1 && kw == 1 && sh == 1 && sw == 1) {
    const ptrdiff_t P = ptrdiff_t(oh) * ow;
    ptrdiff_t p = 0;
    for (; p + NP <= P; p += NP)
      convPixels<NP>(a.in, p * ic, ic, 0, 0, 1, 0, 1, 1, ic, oc, W, B, a.out + p * oc, d.act);
    for (; p < P; ++p)
      convPixels<1>(a.in, p * ic, ic, 0, 0, 1, 0, 1, 1, ic, oc, W, B, a.out + p * oc, d.act);
    return;
  }
  const int padTop = samePadBefore(d.padMode, kh, sh, oh, ih);
  const int padLeft = samePadBefore(d.padMode, kw, sw, ow, iw);
  const ptrdiff_t rowStride = ptrdiff_t(iw) * ic;
  const ptrdiff_t pixStride = ptrdiff_t(sw) * ic;
  // Output columns whose whole kernel row lies inside the input: [oxA, oxB).
  auto inside = [&](int ox) { return ox * sw - padLeft >= 0 && ox * sw - padLeft + kw <= iw; };
  for (int oy = 0; oy < oh; ++oy) {
    const int iy0 = oy * sh - padTop;
    const int ky0 = std::max(0, -iy0), ky1 = std::min(kh, ih - iy0);
    float* outRow = a.out + ptrdiff_t(oy) * ow * oc;
    for (int ox = 0; ox < ow;) {
      const int ix0 = ox * sw - padLeft;
      // Offset of tap (0, 0), possibly outside the input; skipped taps are never addressed.
      const ptrdiff_t base = ptrdiff_t(iy0) * rowStride + ptrdiff_t(ix0) * ic;
      if (ox + NP <= ow && inside(ox) && inside(ox + NP - 1)) {
        convPixels<NP>(a.in, base, pixStride, rowStride, ky0, ky1, 0, kw, kw, ic, oc, W, B,
                       outRow + ptrdiff_t(ox) * oc, d.act);
        ox += NP;
      } else {
        const int kx0 = std::max(0, -ix0), kx1 = std::min(kw, iw - ix0);
        convPixels<1>(a.in, base, pixStride, rowStride, ky0, ky1, kx0, kx1, kw, ic, oc, W, B,
                      outRow + ptrdiff_t(ox) * oc, d.act);
        ++ox;
      }
    }
  }
}

// --- depthwiseConv2d ---------------------------------------------------------------------

namespace {
template <int NV>
inline void dwBlock(const float* in, ptrdiff_t base, ptrdiff_t rowStride, int c, int ky0, int ky1, int kx0, int kx1,
                    int kw, const float* W, const float* B, int k0, float* out, int32_t act) {
  __m128 acc[NV];
  NN_UNROLL for (int v = 0; v < NV; ++v) acc[v] = _mm_loadu_ps(B + k0 + 4 * v);
  for (int ky = ky0; ky < ky1; ++ky) {
    for (int kx = kx0; kx < kx1; ++kx) {
      const float* x = in + (base + ky * rowStride + ptrdiff_t(kx) * c + k0);
      const float* w = W + (ptrdiff_t(ky) * kw + kx) * c + k0;
      NN_UNROLL for (int v = 0; v < NV; ++v)
        acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(_mm_loadu_ps(x + 4 * v), _mm_loadu_ps(w + 4 * v)));
    }
  }
  NN_UNROLL for (int v = 0; v < NV; ++v) _mm_storeu_ps(out + k0 + 4 * v, actVec(acc[v], act));
}
}  // namespace

void depthwiseConv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w;
  const int oh = a.outShape.h, ow = a.outShape.w, c = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  const int padTop = samePadBefore(d.padMode, kh, sh, oh, ih);
  const int padLeft = samePadBefore(d.padMode, kw, sw, ow, iw);
  const ptrdiff_t rowStride = ptrdiff_t(iw) * c;
  for (int oy = 0; oy < oh; ++oy) {
    const int iy0 = oy * sh - padTop;
    const int ky0 = std::max(0, -iy0), ky1 = std::min(kh, ih - iy0);
    for (int ox = 0; ox < ow; ++ox) {
      const int ix0 = ox * sw - padLeft;
      const int kx0 = std::max(0, -ix0), kx1 = std::min(kw, iw - ix0);
      const ptrdiff_t base = ptrdiff_t(iy0) * rowStride + ptrdiff_t(ix0) * c;
      float* out = a.out + pixelIndex(oy, ox, ow, c);
      int k = 0;
      for (; k + 16 <= c; k += 16) dwBlock<4>(a.in, base, rowStride, c, ky0, ky1, kx0, kx1, kw, a.weights, a.bias, k, out, d.act);
      for (; k + 4 <= c; k += 4) dwBlock<1>(a.in, base, rowStride, c, ky0, ky1, kx0, kx1, kw, a.weights, a.bias, k, out, d.act);
      for (; k < c; ++k) {
        float s = a.bias[k];
        for (int ky = ky0; ky < ky1; ++ky)
          for (int kx = kx0; kx < kx1; ++kx)
            s = s + a.in[base + ky * rowStride + ptrdiff_t(kx) * c + k] * a.weights[(ptrdiff_t(ky) * kw + kx) * c + k];
        out[k] = applyAct(s, d.act);
      }
    }
  }
}

// --- transposeConv2d ---------------------------------------------------------------------

void transposeConv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w, oc = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  const int padTop = transposePadBefore(kh, sh, ih, oh);
  const int padLeft = transposePadBefore(kw, sw, iw, ow);
  const ptrdiff_t P = ptrdiff_t(oh) * ow;
  for (ptrdiff_t p = 0; p < P; ++p) std::memcpy(a.out + p * oc, a.bias, sizeof(float) * size_t(oc));
  for (int iy = 0; iy < ih; ++iy) {
    for (int ix = 0; ix < iw; ++ix) {
      const float* in = a.in + pixelIndex(iy, ix, iw, ic);
      for (int ky = 0; ky < kh; ++ky) {
        const int oy = iy * sh - padTop + ky;
        if (oy < 0 || oy >= oh) continue;
        for (int kx = 0; kx < kw; ++kx) {
          const int ox = ix * sw - padLeft + kx;
          if (ox < 0 || ox >= ow) continue;
          float* out = a.out + pixelIndex(oy, ox, ow, oc);
          for (int o = 0; o < oc; ++o) {
            const float* w = a.weights + ((ptrdiff_t(o) * kh + ky) * kw + kx) * ic;
            // Four products at once, summed one by one in channel order.
            float s = 0.0f;
            int i = 0;
            for (; i + 4 <= ic; i += 4) {
              alignas(16) float prod[4];
              _mm_store_ps(prod, _mm_mul_ps(_mm_loadu_ps(in + i), _mm_loadu_ps(w + i)));
              s = s + prod[0];
              s = s + prod[1];
              s = s + prod[2];
              s = s + prod[3];
            }
            for (; i < ic; ++i) s = s + in[i] * w[i];
            out[o] = s + out[o];
          }
        }
      }
    }
  }
}

// --- element-wise ------------------------------------------------------------------------

void hardSwish(const KernelArgs& a) {
  const size_t n = elementCount(a.outShape);
  const __m128 three = _mm_set1_ps(3.0f), six = _mm_set1_ps(6.0f), zero = _mm_setzero_ps();
  const __m128 sixth = _mm_set1_ps(kOneSixth);
  size_t e = 0;
  for (; e + 4 <= n; e += 4) {
    const __m128 x = _mm_loadu_ps(a.in + e);
    // max(0, t) is (0 > t ? 0 : t) and min(6, t) is (6 < t ? 6 : t): a NaN stays a NaN.
    const __m128 t = _mm_min_ps(six, _mm_max_ps(zero, _mm_add_ps(x, three)));
    _mm_storeu_ps(a.out + e, _mm_mul_ps(_mm_mul_ps(x, t), sixth));
  }
  for (; e < n; ++e) {
    const float x = a.in[e];
    float t = x + 3.0f;
    if (t < 0.0f) t = 0.0f;
    if (t > 6.0f) t = 6.0f;
    a.out[e] = (x * t) * kOneSixth;
  }
}

void relu(const KernelArgs& a) {
  const size_t n = elementCount(a.outShape);
  size_t e = 0;
  for (; e + 4 <= n; e += 4)
    _mm_storeu_ps(a.out + e, _mm_max_ps(_mm_loadu_ps(a.in + e), _mm_setzero_ps()));
  for (; e < n; ++e) a.out[e] = a.in[e] > 0.0f ? a.in[e] : 0.0f;
}

void relu6(const KernelArgs& a) {
  const size_t n = elementCount(a.outShape);
  size_t e = 0;
  for (; e + 4 <= n; e += 4)
    _mm_storeu_ps(a.out + e, actVec(_mm_loadu_ps(a.in + e), ActRelu6));
  for (; e < n; ++e) a.out[e] = applyAct(a.in[e], ActRelu6);
}

void sigmoid(const KernelArgs& a) {
  const size_t n = elementCount(a.outShape);
  for (size_t e = 0; e < n; ++e) a.out[e] = sigmoidOf(a.in[e]);
}

namespace {
template <bool kMul>
inline float binOp(float x, float y) {
  return kMul ? x * y : x + y;
}

template <bool kMul>
void binary(const KernelArgs& a) {
  const size_t E = elementCount(a.outShape);
  const size_t c = size_t(a.outShape.c);
  const bool fullA = elementCount(a.inShape) == E;
  const bool fullB = elementCount(a.in2Shape) == E;
  const int32_t act = a.desc->act;
  float* out = a.out;
  if (fullA && fullB) {
    for (size_t e = 0; e < E; ++e) out[e] = applyAct(binOp<kMul>(a.in[e], a.in2[e]), act);
    return;
  }
  if (c == 0) return;
  // At least one side repeats per pixel: walk pixel by pixel instead of taking e mod c.
  for (size_t p = 0; p * c < E; ++p) {
    const float* x = fullA ? a.in + p * c : a.in;
    const float* y = fullB ? a.in2 + p * c : a.in2;
    const size_t m = std::min(c, E - p * c);
    for (size_t k = 0; k < m; ++k) out[p * c + k] = applyAct(binOp<kMul>(x[k], y[k]), act);
  }
}
}  // namespace

void add(const KernelArgs& a) { binary<false>(a); }
void mul(const KernelArgs& a) { binary<true>(a); }

// --- reductions and pools ------------------------------------------------------------------

void mean(const KernelArgs& a) {
  const int c = a.inShape.c;
  if (c < 1) return;
  const ptrdiff_t P = ptrdiff_t(a.inShape.h) * a.inShape.w;
  const float fp = float(P);
  int k = 0;
  for (; k + 16 <= c; k += 16) {
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (ptrdiff_t p = 0; p < P; ++p) {
      const float* x = a.in + p * c + k;
      s0 = _mm_add_ps(s0, _mm_loadu_ps(x));
      s1 = _mm_add_ps(s1, _mm_loadu_ps(x + 4));
      s2 = _mm_add_ps(s2, _mm_loadu_ps(x + 8));
      s3 = _mm_add_ps(s3, _mm_loadu_ps(x + 12));
    }
    const __m128 d = _mm_set1_ps(fp);
    _mm_storeu_ps(a.out + k, _mm_div_ps(s0, d));
    _mm_storeu_ps(a.out + k + 4, _mm_div_ps(s1, d));
    _mm_storeu_ps(a.out + k + 8, _mm_div_ps(s2, d));
    _mm_storeu_ps(a.out + k + 12, _mm_div_ps(s3, d));
  }
  for (; k + 4 <= c; k += 4) {
    __m128 s = _mm_setzero_ps();
    for (ptrdiff_t p = 0; p < P; ++p) s = _mm_add_ps(s, _mm_loadu_ps(a.in + p * c + k));
    _mm_storeu_ps(a.out + k, _mm_div_ps(s, _mm_set1_ps(fp)));
  }
  for (; k < c; ++k) {
    float s = 0.0f;
    for (ptrdiff_t p = 0; p < P; ++p) s = s + a.in[p * c + k];
    a.out[k] = s / fp;
  }
}

namespace {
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
    const int iy0 = oy * sh - padTop;
    const int ky0 = std::max(0, -iy0), ky1 = std::min(kh, ih - iy0);
    for (int ox = 0; ox < ow; ++ox) {
      const int ix0 = ox * sw - padLeft;
      const int kx0 = std::max(0, -ix0), kx1 = std::min(kw, iw - ix0);
      float* out = a.out + pixelIndex(oy, ox, ow, c);
      const int q = std::max(0, ky1 - ky0) * std::max(0, kx1 - kx0);
      for (int k = 0; k < c; ++k) {
        float m = kMaxPoolStart, s = 0.0f;
        for (int ky = ky0; ky < ky1; ++ky) {
          for (int kx = kx0; kx < kx1; ++kx) {
            const float v = a.in[pixelIndex(iy0 + ky, ix0 + kx, iw, c) + k];
            if (kMax) {
              if (v > m) m = v;
            } else {
              s = s + v;
            }
          }
        }
        out[k] = applyAct(kMax ? m : s / float(std::max(q, 1)), d.act);
      }
    }
  }
}
}  // namespace

void averagePool2d(const KernelArgs& a) { pool<false>(a); }
void maxPool2d(const KernelArgs& a) { pool<true>(a); }

// --- resampling and copies ---------------------------------------------------------------

void resize(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, c = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w;
  const size_t pixelBytes = sizeof(float) * size_t(std::max(c, 0));
  if (d.padMode == 1) {
    for (int oy = 0; oy < oh; ++oy) {
      const int iy = int(std::min<int64_t>(ih - 1, int64_t(ih) * oy / oh));
      for (int ox = 0; ox < ow; ++ox) {
        const int ix = int(std::min<int64_t>(iw - 1, int64_t(iw) * ox / ow));
        std::memcpy(a.out + pixelIndex(oy, ox, ow, c), a.in + pixelIndex(iy, ix, iw, c), pixelBytes);
      }
    }
    return;
  }
  float scaleY = float(ih) / float(oh), scaleX = float(iw) / float(ow);
  if (d.strideW != 0) {
    if (oh > 1) scaleY = float(ih - 1) / float(oh - 1);
    if (ow > 1) scaleX = float(iw - 1) / float(ow - 1);
  }
  const bool halfPixel = d.strideH != 0;
  for (int oy = 0; oy < oh; ++oy) {
    const float y = halfPixel ? (float(oy) + 0.5f) * scaleY - 0.5f : float(oy) * scaleY;
    const int y0 = std::min(ih - 1, std::max(0, int(std::floor(y))));
    const int y1 = std::min(ih - 1, int(std::ceil(y)));
    const float dy = y - float(y0);
    const float wy0 = 1.0f - dy;
    for (int ox = 0; ox < ow; ++ox) {
      const float x = halfPixel ? (float(ox) + 0.5f) * scaleX - 0.5f : float(ox) * scaleX;
      const int x0 = std::min(iw - 1, std::max(0, int(std::floor(x))));
      const int x1 = std::min(iw - 1, int(std::ceil(x)));
      const float dx = x - float(x0);
      const float wx0 = 1.0f - dx;
      const float* r00 = a.in + pixelIndex(y0, x0, iw, c);
      const float* r01 = a.in + pixelIndex(y0, x1, iw, c);
      const float* r10 = a.in + pixelIndex(y1, x0, iw, c);
      const float* r11 = a.in + pixelIndex(y1, x1, iw, c);
      float* out = a.out + pixelIndex(oy, ox, ow, c);
      const __m128 vwy0 = _mm_set1_ps(wy0), vdy = _mm_set1_ps(dy);
      const __m128 vwx0 = _mm_set1_ps(wx0), vdx = _mm_set1_ps(dx);
      int k = 0;
      for (; k + 4 <= c; k += 4) {
        const __m128 t00 = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(r00 + k), vwy0), vwx0);
        const __m128 t01 = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(r01 + k), vwy0), vdx);
        const __m128 t10 = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(r10 + k), vdy), vwx0);
        const __m128 t11 = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(r11 + k), vdy), vdx);
        _mm_storeu_ps(out + k, _mm_add_ps(_mm_add_ps(_mm_add_ps(t00, t01), t10), t11));
      }
      for (; k < c; ++k)
        out[k] = r00[k] * wy0 * wx0 + r01[k] * wy0 * dx + r10[k] * dy * wx0 + r11[k] * dy * dx;
    }
  }
}

void pad(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  std::memset(a.out, 0, sizeof(float) * elementCount(a.outShape));
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int ow = a.outShape.w, oc = a.outShape.c;
  const size_t pixelBytes = sizeof(float) * size_t(std::max(ic, 0));
  for (int iy = 0; iy < ih; ++iy)
    for (int ix = 0; ix < iw; ++ix)
      std::memcpy(a.out + pixelIndex(iy + d.strideW, ix + d.padMode, ow, oc) + d.weightOffset,
                  a.in + pixelIndex(iy, ix, iw, ic), pixelBytes);
}

void reshape(const KernelArgs& a) {
  const size_t n = std::min(elementCount(a.inShape), elementCount(a.outShape));
  if (n) std::memcpy(a.out, a.in, sizeof(float) * n);
}

void concat(const KernelArgs& a) {
  const size_t n1 = elementCount(a.inShape), n2 = elementCount(a.in2Shape);
  if (a.desc->strideW == 3) {
    const size_t c1 = size_t(a.inShape.c), c2 = size_t(a.in2Shape.c);
    if (c1 < 1 || n1 < c1) return;
    const size_t P = n1 / c1;
    for (size_t p = 0; p < P; ++p) {
      std::memcpy(a.out + p * (c1 + c2), a.in + p * c1, sizeof(float) * c1);
      if (c2) std::memcpy(a.out + p * (c1 + c2) + c1, a.in2 + p * c2, sizeof(float) * c2);
    }
    return;
  }
  if (n1) std::memcpy(a.out, a.in, sizeof(float) * n1);
  if (n2) std::memcpy(a.out + n1, a.in2, sizeof(float) * n2);
}

}  // namespace sse

#define NN_ENTRY(name) {#name, sse::name, ref::name}
const KernelEntry kKernels[kKindCount] = {
    {"none", nullptr, nullptr},  // 0
    NN_ENTRY(conv2d),            // 1
    NN_ENTRY(depthwiseConv2d),   // 2
    NN_ENTRY(hardSwish),         // 3
    NN_ENTRY(relu),              // 4
    NN_ENTRY(relu6),             // 5
    NN_ENTRY(sigmoid),           // 6
    NN_ENTRY(add),               // 7
    NN_ENTRY(mul),               // 8
    NN_ENTRY(mean),              // 9
    NN_ENTRY(averagePool2d),     // 10
    NN_ENTRY(maxPool2d),         // 11
    NN_ENTRY(resize),            // 12
    NN_ENTRY(pad),               // 13
    NN_ENTRY(reshape),           // 14
    NN_ENTRY(concat),            // 15
    NN_ENTRY(transposeConv2d),   // 16
};
#undef NN_ENTRY

}  // namespace nn

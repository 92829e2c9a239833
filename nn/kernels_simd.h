// The vectorised kernels, written once over a vector type and compiled once per instruction set:
// kernels_sse2.cpp, kernels_avx2.cpp and kernels_avx512.cpp each define `V` (4, 8 or 16 float
// lanes) in their own namespace and include this file inside it, each compiled with its own
// -m flags. Everything here therefore has internal linkage or lives in that namespace: no
// inline function compiled for a wider instruction set can stand in for a baseline one.
//
// Vector lanes are always independent output elements, and every output element sees exactly
// the sequence of roundings of the scalar reference (ref::), so each level's results are
// bit-identical to it. Accumulators stay in registers across a reduction: that changes where a
// partial sum lives, never the order in which it is formed. Partial vectors (masked, or built
// from narrower loads) handle channel counts that are not a multiple of the width; their spare
// lanes compute values that are never stored.
//
// Expects before inclusion: <cstring>, <utility>, "nn/kernel_common.h", "nn/kernels.h", and a
// struct `V` with the members used below, declared in the including namespace.

#if defined(__GNUC__) && !defined(__clang__)
#define NN_UNROLL _Pragma("GCC unroll 32")
#else
#define NN_UNROLL
#endif
#define NN_INLINE inline __attribute__((always_inline))

namespace {

using VT = V::T;
constexpr int kW = V::kWidth;

// Local helpers instead of the library's inline ones (std::min, std::floor, elementCount, ...):
// an unoptimised build may emit those out of line, and one copy compiled for a wider
// instruction set could then serve every caller.
inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }
inline size_t countOf(const TensorDesc& t) { return size_t(int64_t(t.n) * t.h * t.w * t.c); }

inline VT actVec(VT v, int32_t act) {
  if (act == Activation::Relu) return V::max(v, V::zero());  // v > 0 ? v : 0 (NaN gives 0)
  if (act == Activation::Relu6)  // (0 > v ? 0 : v), then (6 < t ? 6 : t): a NaN passes as in the scalar form
    return V::min(V::set1(6.0f), V::max(V::zero(), v));
  return v;
}

inline VT hardSwishVec(VT x) {
  // max(0, t) is (0 > t ? 0 : t) and min(6, t) is (6 < t ? 6 : t): a NaN stays a NaN.
  const VT t = V::min(V::set1(6.0f), V::max(V::zero(), V::add(x, V::set1(3.0f))));
  return V::mul(V::mul(x, t), V::set1(kOneSixth));
}

// The activation layers that can ride along with their producer (KernelArgs::post), exactly as
// their own kernels compute them.
inline VT postVec(VT v, int32_t kind) {
  if (kind == LayerKind::HardSwish) return hardSwishVec(v);
  if (kind == LayerKind::Relu6) return actVec(v, Activation::Relu6);
  return V::max(v, V::zero());  // Relu
}

// Loads / stores a whole vector or, when kPart, the first n lanes only.
template <bool kPart>
inline VT ld(const float* p, int n) {
  return kPart ? V::loadN(p, n) : V::load(p);
}
template <bool kPart>
inline void st(float* p, VT v, int n) {
  if (kPart)
    V::storeN(p, v, n);
  else
    V::store(p, v);
}
// The same with the choice made per unrolled vector (constant once the loop is unrolled).
inline VT ldIf(bool part, const float* p, int n) { return part ? V::loadN(p, n) : V::load(p); }
inline void stIf(bool part, float* p, VT v, int n) {
  if (part)
    V::storeN(p, v, n);
  else
    V::store(p, v);
}

// Where a kernel's results go: its output and, when `post` is set, what the following layers
// make of each value, at the same index of their outputs (KernelArgs::post).
struct Sink {
  float* out;
  float* post;
  int32_t postKind;
  const float* other;
  bool otherFirst;
  int32_t postAct;
  float* post2;
  int32_t post2Kind;
};
inline Sink sinkOf(const KernelArgs& a) {
  return {a.out, a.post, a.postKind, a.other, a.otherFirst, a.postAct, a.post2, a.post2Kind};
}
inline void emit(const Sink& k, bool part, float* p, VT v, int n) {
  stIf(part, p, v, n);
  if (!k.post) return;
  const ptrdiff_t at = p - k.out;
  VT r;
  if (k.postKind == LayerKind::Add) {
    const VT o = ldIf(part, k.other + at, n);
    r = actVec(k.otherFirst ? V::add(o, v) : V::add(v, o), k.postAct);
  } else {
    r = postVec(v, k.postKind);
  }
  stIf(part, k.post + at, r, n);
  if (k.post2) stIf(part, k.post2 + at, postVec(r, k.post2Kind), n);
}

// --- conv2d ------------------------------------------------------------------------------

struct ConvGeo {
  const float* in;
  ptrdiff_t pixStride;  // input offset between neighbouring output pixels of a run
  ptrdiff_t rowStride;  // input offset between kernel rows
  int kw, ic, oc;
  const float* W;
  const float* B;
  int32_t act;
  Sink sink;
};

// One tap row of weights (NV vectors at w, the last of lastN lanes when kPart) times the input
// value of each of NP pixels (x[p * pixStride]), added into the accumulators.
template <int NP, int NV, bool kPart>
NN_INLINE void convTap(VT (&acc)[NP][NV], const float* w, const float* x, ptrdiff_t pixStride, int lastN) {
  VT wv[NV];
  NN_UNROLL for (int v = 0; v < NV; ++v) wv[v] = ldIf(kPart && v == NV - 1, w + kW * v, lastN);
  NN_UNROLL for (int p = 0; p < NP; ++p) {
    const VT xv = V::set1(x[p * pixStride]);
    NN_UNROLL for (int v = 0; v < NV; ++v) acc[p][v] = V::add(acc[p][v], V::mul(wv[v], xv));
  }
}

// NP output pixels x NV vectors of output channels starting at o0 (the last vector holds
// lastN lanes when kPart). Pixel p's tap (0, 0) reads in[base + p * pixStride]; taps run over
// rows [ky0, ky1) and columns [kx0, kx1). Sum order per output: bias, then (ky, kx, i).
template <int NP, int NV, bool kPart>
inline void convBlock(const ConvGeo& g, ptrdiff_t base, int ky0, int ky1, int kx0, int kx1, int o0, int lastN,
                      float* out) {
  VT acc[NP][NV];
  NN_UNROLL for (int v = 0; v < NV; ++v) {
    const VT b = ldIf(kPart && v == NV - 1, g.B + o0 + kW * v, lastN);
    NN_UNROLL for (int p = 0; p < NP; ++p) acc[p][v] = b;
  }
  const ptrdiff_t oc = g.oc;
  // Within a kernel row the taps kx0..kx1−1 are neighbouring input pixels and neighbouring
  // weight rows, so (kx, i) in order is one run j = kx·ic + i over both.
  const int j0 = kx0 * g.ic, j1 = kx1 * g.ic;
  // A partial last vector of weights is loaded whole wherever the lanes beyond it are the next
  // weight row's (oc >= kW, any row but the last of a kernel row): a plain load keeps the inner
  // loop as lean as a full block's, and those lanes only feed outputs that are never stored.
  const int n = j1 - j0;
  const int nWhole = !kPart ? n : oc >= kW ? n - 1 : 0;
  for (int ky = ky0; ky < ky1; ++ky) {
    const float* x = g.in + (base + ky * g.rowStride + j0);  // tap (ky, kx0), never outside
    const float* w = g.W + (ptrdiff_t(ky) * g.kw * g.ic + j0) * oc + o0;
    int j = 0;
    for (; j < nWhole; ++j, w += oc) convTap<NP, NV, false>(acc, w, x + j, g.pixStride, lastN);
    for (; j < n; ++j, w += oc) convTap<NP, NV, kPart>(acc, w, x + j, g.pixStride, lastN);
  }
  NN_UNROLL for (int p = 0; p < NP; ++p) {
    NN_UNROLL for (int v = 0; v < NV; ++v)
      emit(g.sink, kPart && v == NV - 1, out + p * oc + o0 + kW * v, actVec(acc[p][v], g.act), lastN);
  }
}

// Pixels per block for NV accumulator vectors and the widest block, per instruction set
// (V::pixelsFor, V::kMaxVectors): as many accumulators as the registers hold without spilling.
// Wide blocks need fewer input broadcasts per multiply-add, which matters where a broadcast
// costs a shuffle (SSE2).
template <int NV>
constexpr int pixelsFor() {
  return V::pixelsFor(NV);
}
constexpr int kMaxNV = V::kMaxVectors;
constexpr int kTile = 48;  // pixels whose input stays in L1 while every channel chunk passes
static_assert(kTile % pixelsFor<1>() == 0, "whole blocks per tile");
constexpr ptrdiff_t kWholeRun = 128 * 1024;  // input floats of a run taken as one tile

template <int NV, bool kPart>
void convChunk(const ConvGeo& g, ptrdiff_t base, ptrdiff_t n, int ky0, int ky1, int kx0, int kx1, int o0,
               int lastN, float* out) {
  constexpr int NP = pixelsFor<NV>();
  ptrdiff_t p = 0;
  for (; p + NP <= n; p += NP)
    convBlock<NP, NV, kPart>(g, base + p * g.pixStride, ky0, ky1, kx0, kx1, o0, lastN, out + p * g.oc);
  if (p == n) return;
  // The pixels left over: one more whole block ending at the last pixel, one more pass over the
  // chunk's weights rather than one per pixel. It works some pixels again and writes the same
  // values over them (no layer's output is its input).
  if (n >= NP) {
    p = n - NP;
    convBlock<NP, NV, kPart>(g, base + p * g.pixStride, ky0, ky1, kx0, kx1, o0, lastN, out + p * g.oc);
    return;
  }
  for (; p < n; ++p)
    convBlock<1, NV, kPart>(g, base + p * g.pixStride, ky0, ky1, kx0, kx1, o0, lastN, out + p * g.oc);
}

template <bool kPart, int NV = 1>
void convChunkAny(int nv, const ConvGeo& g, ptrdiff_t base, ptrdiff_t n, int ky0, int ky1, int kx0, int kx1,
                  int o0, int lastN, float* out) {
  if constexpr (NV <= kMaxNV) {
    if (nv == NV) return convChunk<NV, kPart>(g, base, n, ky0, ky1, kx0, kx1, o0, lastN, out);
    convChunkAny<kPart, NV + 1>(nv, g, base, n, ky0, ky1, kx0, kx1, o0, lastN, out);
  }
}

// n output pixels that share one tap range; pixel p's tap (0, 0) at in[base + p * pixStride],
// its outputs at out + p * oc. Output channels go in chunks of at most kMaxNV vectors, split
// evenly; a tile of pixels passes through every chunk before the next tile.
void convRun(const ConvGeo& g, ptrdiff_t base, ptrdiff_t n, int ky0, int ky1, int kx0, int kx1, float* out) {
  const int oc = g.oc;
  const int nvAll = (oc + kW - 1) / kW;
  const int chunks = (nvAll + kMaxNV - 1) / kMaxNV;
  // Each tile passes over every weight: when all n pixels' input fits in L2 they are one tile,
  // so that weights too large to stay cached are fetched once.
  const ptrdiff_t tile = n * g.ic <= kWholeRun ? n : kTile;
  for (ptrdiff_t t = 0; t < n; t += tile) {
    const ptrdiff_t m = n - t < tile ? n - t : tile;
    int v0 = 0;
    for (int c = 0; c < chunks; ++c) {
      const int nv = nvAll / chunks + (c < nvAll % chunks ? 1 : 0);
      const int o0 = v0 * kW;
      const int lanes = imin(nv * kW, oc - o0);
      const bool part = lanes < nv * kW;
      const int lastN = lanes - (nv - 1) * kW;
      if (part)
        convChunkAny<true>(nv, g, base + t * g.pixStride, m, ky0, ky1, kx0, kx1, o0, lastN, out + t * oc);
      else
        convChunkAny<false>(nv, g, base + t * g.pixStride, m, ky0, ky1, kx0, kx1, o0, kW, out + t * oc);
      v0 += nv;
    }
  }
}

// 1x1 convolutions with half a vector of output channels (AVX-512's 8: the landmark networks'
// 256x256x8 -> 8 layers; AVX2's 4, SSE2's 2): one vector holds two neighbouring pixels' outputs,
// so no lane idles. Each output's sum is still bias, then the input channels in order.
constexpr int kHalf = kW / 2;
constexpr int kPairBlock = V::kRegisters >= 32 ? 12 : 6;

template <int NP>
NN_INLINE void pairBlock(const ConvGeo& g, const float* in, float* out) {
  const ptrdiff_t ic = g.ic;
  VT acc[NP];
  const VT b = V::dupHalf(g.B);
  NN_UNROLL for (int p = 0; p < NP; ++p) acc[p] = b;
  for (ptrdiff_t i = 0; i < ic; ++i) {
    const VT w = V::dupHalf(g.W + i * kHalf);
    NN_UNROLL for (int p = 0; p < NP; ++p) {
      const float* x = in + 2 * p * ic + i;
      acc[p] = V::add(acc[p], V::mul(w, V::pairSet(x[0], x[ic])));
    }
  }
  NN_UNROLL for (int p = 0; p < NP; ++p) emit(g.sink, false, out + p * kW, actVec(acc[p], g.act), kW);
}

void convPairs(const ConvGeo& g, ptrdiff_t n, float* out) {
  const ptrdiff_t pairs = n / 2, ic = g.ic;
  ptrdiff_t u = 0;
  for (; u + kPairBlock <= pairs; u += kPairBlock) pairBlock<kPairBlock>(g, g.in + 2 * u * ic, out + u * kW);
  for (; u < pairs; ++u) pairBlock<1>(g, g.in + 2 * u * ic, out + u * kW);
  if (n % 2) convBlock<1, 1, true>(g, 2 * pairs * ic, 0, 1, 0, 1, 0, kHalf, out + pairs * kW);
}

}  // namespace

// --- sparse 1x1 conv2d ------------------------------------------------------------------------

// A 1x1 convolution whose kernel is mostly zeros (KernelArgs::sparseStart): each output channel
// has its own list of input channels, so the lanes cannot be output channels. A tile of pixels
// is taken at a time, with its pixels in the lanes (NV vectors: NV independent sums per output
// channel). Input channels go in chunks: a chunk of the tile's input is turned channel by channel
// (xT[i·T + l] = input channel c0 + i of pixel l), small enough to stay in L1 while every output
// channel's sum takes the chunk's nonzero weights; the partial sums wait in oT[o·T + l] between
// chunks, so each sum still runs over its weights in input-channel order. Finally oT is turned
// back to pixels. kW×kW squares are transposed in registers; partial ones are loaded and stored
// by parts.
namespace {

// Pixels per tile: eight vectors (four with 16 lanes), as many sums as the registers hold.
constexpr int kT = kW == 4 ? 32 : 64;
constexpr int kTV = kT / kW;
// Input channels per chunk: 256 KB of xT, in L2. Each chunk costs every output channel a pass
// over its sums in oT, which costs more than the reads from L2 rather than L1.
constexpr int kChunk = 65536 / kT;
static_assert(kT % kW == 0 && kT <= kSparseTile && kChunk % kW == 0, "whole vectors per tile and chunk");

// xT[i·T + l] = in[l·ic + c0 + i] for l < n pixels, i < m channels; pixels n.. read as 0.
inline void sparseTileIn(const float* in, int n, int ic, int c0, int m, int nv, float* xT) {
  for (int l0 = 0; l0 < nv * kW; l0 += kW) {
    for (int i0 = 0; i0 < m; i0 += kW) {
      const int lanes = imin(kW, m - i0);
      VT r[kW];
      NN_UNROLL for (int l = 0; l < kW; ++l) {
        const float* px = in + ptrdiff_t(l0 + l) * ic + c0 + i0;
        r[l] = l0 + l >= n ? V::zero() : lanes == kW ? V::load(px) : V::loadN(px, lanes);
      }
      V::transpose(r);
      for (int c = 0; c < lanes; ++c) V::store(xT + ptrdiff_t(i0 + c) * kT + l0, r[c]);
    }
  }
}

// out[l·oc + o] (through the sink) = oT[o·T + l] for l < n.
inline void sparseTileOut(const Sink& sink, const float* oT, int n, int oc, float* out) {
  for (int l0 = 0; l0 < n; l0 += kW) {
    for (int o0 = 0; o0 < oc; o0 += kW) {
      const int lanes = imin(kW, oc - o0);
      VT r[kW];
      NN_UNROLL for (int c = 0; c < kW; ++c) r[c] = c < lanes ? V::load(oT + ptrdiff_t(o0 + c) * kT + l0) : V::zero();
      V::transpose(r);
      const int m = imin(kW, n - l0);
      for (int l = 0; l < m; ++l) emit(sink, lanes < kW, out + ptrdiff_t(l0 + l) * oc + o0, r[l], lanes);
    }
  }
}

// Every output channel's sum over its nonzero weights at input channels below c1 (from
// cursor[o] on), starting from the bias (first chunk) or from oT; the last chunk applies the
// fused activation.
template <int NV, bool kAll>
inline void sparseChunkSums(const KernelArgs& a, const float* xT, int c0, int c1, bool first, bool last,
                            int32_t* cursor, float* oT) {
  const int oc = a.outShape.c;
  const int32_t act = a.desc->act;
  for (int o = 0; o < oc; ++o) {
    float* to = oT + ptrdiff_t(o) * kT;
    VT acc[NV];
    NN_UNROLL for (int v = 0; v < NV; ++v) acc[v] = first ? V::set1(a.bias[o]) : V::load(to + v * kW);
    int32_t j = first ? a.sparseStart[o] : cursor[o];
    const int32_t end = a.sparseStart[o + 1];
    // (kAll: one chunk holds every input channel, so each weight is in it)
    for (; j < end && (kAll || a.sparseIndex[j] < c1); ++j) {
      const VT w = V::set1(a.weights[j]);
      const float* x = xT + ptrdiff_t(a.sparseIndex[j] - c0) * kT;
      NN_UNROLL for (int v = 0; v < NV; ++v) acc[v] = V::add(acc[v], V::mul(w, V::load(x + v * kW)));
    }
    cursor[o] = j;
    NN_UNROLL for (int v = 0; v < NV; ++v) V::store(to + v * kW, last ? actVec(acc[v], act) : acc[v]);
  }
}

template <int NV = 1>
void sparseTile(const KernelArgs& a, int nv, const float* in, int n, float* xT, int32_t* cursor, float* oT) {
  if constexpr (NV <= kTV) {
    if (nv != NV) return sparseTile<NV + 1>(a, nv, in, n, xT, cursor, oT);
    const int ic = a.inShape.c;
    for (int c0 = 0; c0 < ic; c0 += kChunk) {
      const int m = imin(kChunk, ic - c0);
      sparseTileIn(in, n, ic, c0, m, NV, xT);
      if (m == ic)
        sparseChunkSums<NV, true>(a, xT, 0, ic, true, true, cursor, oT);
      else
        sparseChunkSums<NV, false>(a, xT, c0, c0 + m, c0 == 0, c0 + m >= ic, cursor, oT);
    }
  }
}

void sparseConv1x1(const KernelArgs& a) {
  const int ic = a.inShape.c, oc = a.outShape.c;
  const ptrdiff_t P = ptrdiff_t(a.outShape.h) * a.outShape.w;
  // Scratch (sparseScratchFloats): xT of one chunk, oT, the cursors.
  float* xT = a.scratch;
  float* oT = xT + ptrdiff_t(imin(ic, kChunk)) * kT;
  int32_t* cursor = reinterpret_cast<int32_t*>(oT + ptrdiff_t(oc) * kT);
  const Sink sink = sinkOf(a);
  for (ptrdiff_t p0 = 0; p0 < P; p0 += kT) {
    const int n = int(P - p0 < kT ? P - p0 : kT);
    sparseTile(a, (n + kW - 1) / kW, a.in + p0 * ic, n, xT, cursor, oT);
    sparseTileOut(sink, oT, n, oc, a.out + p0 * oc);
  }
}

}  // namespace

// --- conv2d with a single output channel ----------------------------------------------------

// conv2d's lanes are output channels, so with one output channel (the landmark networks'
// segmentation head, 3x3 from 8 channels to 1) a vector would carry one useful lane. Here the
// lanes are neighbouring output pixels of a row. The input rows a window reads are first
// copied channel by channel into planes (plane[i·iw + x] = in(iy, x, i)), so that each tap's
// lanes are neighbouring floats; a row stays in its plane for every output row that reads it.
// Each output keeps the reference's sum order: bias, then taps (ky, kx, i), outside ones skipped.
namespace {

constexpr int kPlaneFloats = 12288;  // 48 KB of stack: every row one output row reads

inline bool singleOutputFits(const TensorDesc& in, const TensorDesc& out, const LayerDesc& d) {
  return out.c == 1 && d.strideW == 1 && d.kernelH >= 1 && d.kernelW >= 1 && in.c >= 1 &&
         int64_t(d.kernelH) * in.c * in.w <= kPlaneFloats;
}

struct SingleOut {
  const float* plane[16];  // per kernel row ky, the plane of input row iy0 + ky (when inside)
  int kw, ic, iw;
  const float* W;
  float b;
  int32_t act;
  Sink sink;
};

// NP vectors of neighbouring output pixels whose taps all lie inside (with kPart, the last
// vector has n such pixels); lane 0's tap (ky, 0) reads input column ix0.
template <int NP, bool kPart = false>
inline void singleOutBlock(const SingleOut& g, int ky0, int ky1, int ix0, float* out, int n = kW) {
  VT acc[NP];
  NN_UNROLL for (int p = 0; p < NP; ++p) acc[p] = V::set1(g.b);
  for (int ky = ky0; ky < ky1; ++ky) {
    for (int kx = 0; kx < g.kw; ++kx) {
      const float* w = g.W + (ptrdiff_t(ky) * g.kw + kx) * g.ic;
      const float* x = g.plane[ky] + ix0 + kx;
      for (int i = 0; i < g.ic; ++i, x += g.iw) {
        const VT wv = V::set1(w[i]);
        NN_UNROLL for (int p = 0; p < NP; ++p)
          acc[p] = V::add(acc[p], V::mul(wv, ldIf(kPart && p == NP - 1, x + p * kW, n)));
      }
    }
  }
  NN_UNROLL for (int p = 0; p < NP; ++p)
    emit(g.sink, kPart && p == NP - 1, out + p * kW, actVec(acc[p], g.act), kPart && p == NP - 1 ? n : kW);
}

// One output pixel, its taps over columns [kx0, kx1).
inline void singleOutPixel(const SingleOut& g, int ky0, int ky1, int kx0, int kx1, int ix0, float* out) {
  float s = g.b;
  for (int ky = ky0; ky < ky1; ++ky)
    for (int kx = kx0; kx < kx1; ++kx) {
      const float* w = g.W + (ptrdiff_t(ky) * g.kw + kx) * g.ic;
      const float* x = g.plane[ky] + ix0 + kx;
      for (int i = 0; i < g.ic; ++i) s = s + w[i] * x[ptrdiff_t(i) * g.iw];
    }
  emit(g.sink, true, out, actVec(V::set1(s), g.act), 1);
}

// plane[i·iw + x] = row[x·ic + i]: squares of kW pixels by up to kW channels (fewer channels
// loaded by parts) transposed in registers, the last pixels one by one.
inline void planeOf(const float* row, int iw, int ic, float* plane) {
  const int xs = iw / kW * kW;
  for (int x = 0; x < xs; x += kW)
    for (int i = 0; i < ic; i += kW) {
      const int lanes = imin(kW, ic - i);
      VT r[kW];
      NN_UNROLL for (int l = 0; l < kW; ++l) {
        const float* px = row + ptrdiff_t(x + l) * ic + i;
        r[l] = lanes == kW ? V::load(px) : V::loadN(px, lanes);
      }
      V::transpose(r);
      for (int l = 0; l < lanes; ++l) V::store(plane + ptrdiff_t(i + l) * iw + x, r[l]);
    }
  for (int x = xs; x < iw; ++x)
    for (int i = 0; i < ic; ++i) plane[ptrdiff_t(i) * iw + x] = row[ptrdiff_t(x) * ic + i];
}

// Output row oy with its input rows already in g.plane.
inline void singleOutRow(const SingleOut& g, int ky0, int ky1, int padLeft, int ow, float* out) {
  // Eight (sixteen) independent sums at a time: each is one chain of dependent additions.
  constexpr int NP = V::kRegisters >= 32 ? 16 : 8;
  auto edge = [&](int ox) {
    const int ix0 = ox - padLeft;
    singleOutPixel(g, ky0, ky1, imax(0, -ix0), imin(g.kw, g.iw - ix0), ix0, out + ox);
  };
  // Columns whose whole kernel row lies inside the input: [oxA, oxB).
  const int oxA = imin(ow, padLeft), oxB = imax(oxA, imin(ow, g.iw - g.kw + 1 + padLeft));
  for (int ox = 0; ox < oxA; ++ox) edge(ox);
  int ox = oxA;
  for (; ox + NP * kW <= oxB; ox += NP * kW) singleOutBlock<NP>(g, ky0, ky1, ox - padLeft, out + ox);
  if (ox < oxB && oxB - oxA >= NP * kW) {
    // One more whole block ending at the last inner pixel, writing the same values again over
    // the pixels it shares with the one before.
    singleOutBlock<NP>(g, ky0, ky1, oxB - NP * kW - padLeft, out + oxB - NP * kW);
    ox = oxB;
  }
  // (with 32 registers, 8 sums rather than 4 next: 4 chains wait on the adder's latency)
  constexpr int NP2 = NP > 8 ? 8 : 4;
  for (; ox + NP2 * kW <= oxB; ox += NP2 * kW) singleOutBlock<NP2>(g, ky0, ky1, ox - padLeft, out + ox);
  for (; ox + 4 * kW <= oxB; ox += 4 * kW) singleOutBlock<4>(g, ky0, ky1, ox - padLeft, out + ox);
  for (; ox + 2 * kW <= oxB; ox += 2 * kW) singleOutBlock<2>(g, ky0, ky1, ox - padLeft, out + ox);
  for (; ox + kW <= oxB; ox += kW) singleOutBlock<1>(g, ky0, ky1, ox - padLeft, out + ox);
  if (ox < oxB) {  // fewer than a vector of inner pixels: one part-vector, not one by one
    singleOutBlock<1, true>(g, ky0, ky1, ox - padLeft, out + ox, oxB - ox);
    ox = oxB;
  }
  for (; ox < ow; ++ox) edge(ox);
}

void convSingleOutput(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH;
  const int padTop = samePadBefore(d.padMode, kh, sh, oh, ih);
  const int padLeft = samePadBefore(d.padMode, kw, 1, ow, iw);
  float planes[kPlaneFloats];
  int held[16];  // the input row in each plane slot (slot = iy mod kh), -1 for none
  for (int k = 0; k < kh; ++k) held[k] = -1;
  SingleOut g{{}, kw, ic, iw, a.weights, a.bias[0], d.act, sinkOf(a)};
  for (int oy = 0; oy < oh; ++oy) {
    const int iy0 = oy * sh - padTop;
    const int ky0 = imax(0, -iy0), ky1 = imin(kh, ih - iy0);
    for (int ky = ky0; ky < ky1; ++ky) {
      const int iy = iy0 + ky, slot = iy % kh;
      float* plane = planes + ptrdiff_t(slot) * ic * iw;
      if (held[slot] != iy) {
        planeOf(a.in + pixelIndex(iy, 0, iw, ic), iw, ic, plane);
        held[slot] = iy;
      }
      g.plane[ky] = plane;
    }
    singleOutRow(g, ky0, ky1, padLeft, ow, a.out + ptrdiff_t(oy) * ow);
  }
}

}  // namespace

void conv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w, oc = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  if (oc < 1) return;
  if (kh == 1 && kw == 1 && sh == 1 && sw == 1 && a.sparseStart && ic > 0) return sparseConv1x1(a);
  if (kh == 1 && kw == 1 && sh == 1 && sw == 1) {
    const ConvGeo g{a.in, ic, 0, 1, ic, oc, a.weights, a.bias, d.act, sinkOf(a)};
    if (oc == kHalf && kHalf >= 2) return convPairs(g, ptrdiff_t(oh) * ow, a.out);
    convRun(g, 0, ptrdiff_t(oh) * ow, 0, 1, 0, 1, a.out);
    return;
  }
  if (kh <= 16 && singleOutputFits(a.inShape, a.outShape, d)) return convSingleOutput(a);
  const int padTop = samePadBefore(d.padMode, kh, sh, oh, ih);
  const int padLeft = samePadBefore(d.padMode, kw, sw, ow, iw);
  const ConvGeo g{a.in, ptrdiff_t(sw) * ic, ptrdiff_t(iw) * ic, kw, ic, oc, a.weights, a.bias, d.act, sinkOf(a)};
  // Output columns whose whole kernel row lies inside the input: [oxA, oxB).
  int oxA = 0;
  while (oxA < ow && oxA * sw - padLeft < 0) ++oxA;
  int oxB = oxA;
  while (oxB < ow && oxB * sw - padLeft + kw <= iw) ++oxB;
  for (int oy = 0; oy < oh; ++oy) {
    const int iy0 = oy * sh - padTop;
    const int ky0 = imax(0, -iy0), ky1 = imin(kh, ih - iy0);
    float* outRow = a.out + ptrdiff_t(oy) * ow * oc;
    // Offset of tap (0, 0) of column ox, possibly outside the input; skipped taps are never
    // addressed.
    auto base = [&](int ox) { return ptrdiff_t(iy0) * g.rowStride + ptrdiff_t(ox * sw - padLeft) * ic; };
    auto single = [&](int ox) {
      const int ix0 = ox * sw - padLeft;
      convRun(g, base(ox), 1, ky0, ky1, imax(0, -ix0), imin(kw, iw - ix0), outRow + ptrdiff_t(ox) * oc);
    };
    for (int ox = 0; ox < oxA && ox < ow; ++ox) single(ox);
    if (oxB > oxA) convRun(g, base(oxA), oxB - oxA, ky0, ky1, 0, kw, outRow + ptrdiff_t(oxA) * oc);
    for (int ox = imax(oxA, oxB); ox < ow; ++ox) single(ox);
  }
}

// --- depthwiseConv2d ---------------------------------------------------------------------

namespace {

struct DwGeo {
  const float* in;
  ptrdiff_t pixStride, rowStride;
  int c, kw;
  const float* W;
  const float* B;
  int32_t act;
  Sink sink;
};

// NP output pixels x one vector of channels at k0. Sum order per output: bias, then (ky, kx).
template <int NP, bool kPart>
inline void dwBlock(const DwGeo& g, ptrdiff_t base, int ky0, int ky1, int kx0, int kx1, int k0, int n, float* out) {
  VT acc[NP];
  const VT b = ld<kPart>(g.B + k0, n);
  NN_UNROLL for (int p = 0; p < NP; ++p) acc[p] = b;
  for (int ky = ky0; ky < ky1; ++ky) {
    for (int kx = kx0; kx < kx1; ++kx) {
      const float* x = g.in + (base + ky * g.rowStride + ptrdiff_t(kx) * g.c + k0);
      const VT w = ld<kPart>(g.W + (ptrdiff_t(ky) * g.kw + kx) * g.c + k0, n);
      NN_UNROLL for (int p = 0; p < NP; ++p)
        acc[p] = V::add(acc[p], V::mul(ld<kPart>(x + p * g.pixStride, n), w));
    }
  }
  NN_UNROLL for (int p = 0; p < NP; ++p) emit(g.sink, kPart, out + ptrdiff_t(p) * g.c + k0, actVec(acc[p], g.act), n);
}

// NP neighbouring output pixels whose kernel rows lie wholly inside the input, kernel width KW
// and column stride S known at compile time: each input pixel of a kernel row is loaded once
// and used for every output it feeds. Output p meets input j = p·S + kx in increasing j, so
// its taps still arrive in kx order, rows in ky order.
// Input j of a kernel row, fed to output p = (j − kx)/S for each kx that reaches it; all indices
// compile-time, so the accumulators stay in registers.
template <int NP, int KW, int S, int J, int KX>
NN_INLINE void dwSlideTap(VT (&acc)[NP], const VT (&w)[KW], VT xv) {
  if constexpr (J >= KX && (J - KX) % S == 0 && (J - KX) / S < NP)
    acc[(J - KX) / S] = V::add(acc[(J - KX) / S], V::mul(xv, w[KX]));
}
template <int NP, int KW, int S, bool kPart, int J, int... KX>
NN_INLINE void dwSlideInput(VT (&acc)[NP], const VT (&w)[KW], const float*& x, ptrdiff_t c, int n,
                            std::integer_sequence<int, KX...>) {
  const VT xv = ld<kPart>(x, n);
  x += c;  // one moving address rather than one register (or stack slot) per input of the row
  (dwSlideTap<NP, KW, S, J, KX>(acc, w, xv), ...);
}
template <int NP, int KW, int S, bool kPart, int... J>
NN_INLINE void dwSlideRow(VT (&acc)[NP], const VT (&w)[KW], const float* x, ptrdiff_t c, int n,
                          std::integer_sequence<int, J...>) {
  (dwSlideInput<NP, KW, S, kPart, J>(acc, w, x, c, n, std::make_integer_sequence<int, KW>()), ...);
}

template <int NP, int KW, int S, bool kPart>
NN_INLINE void dwSlide(const DwGeo& g, ptrdiff_t base, int ky0, int ky1, int k0, int n, float* out) {
  VT acc[NP];
  const VT b = ld<kPart>(g.B + k0, n);
  NN_UNROLL for (int p = 0; p < NP; ++p) acc[p] = b;
  for (int ky = ky0; ky < ky1; ++ky) {
    const float* x = g.in + (base + ky * g.rowStride + k0);
    VT w[KW];
    NN_UNROLL for (int kx = 0; kx < KW; ++kx) w[kx] = ld<kPart>(g.W + (ptrdiff_t(ky) * KW + kx) * g.c + k0, n);
    dwSlideRow<NP, KW, S, kPart>(acc, w, x, g.c, n, std::make_integer_sequence<int, (NP - 1) * S + KW>());
  }
  NN_UNROLL for (int p = 0; p < NP; ++p) emit(g.sink, kPart, out + ptrdiff_t(p) * g.c + k0, actVec(acc[p], g.act), n);
}

constexpr int kDwPixels = V::kRegisters >= 32 ? 12 : 8;

// n output pixels of one row with the whole kernel row inside the input (kx from 0 to kw).
template <int KW, int S, bool kPart>
inline int dwSlideRun(const DwGeo& g, ptrdiff_t base, int n, int ky0, int ky1, int k0, int lanes, float* out) {
  constexpr int NP = V::kRegisters >= 32 ? (KW <= 3 ? 16 : 12) : 6;
  int p = 0;
  for (; p + NP <= n; p += NP)
    dwSlide<NP, KW, S, kPart>(g, base + p * g.pixStride, ky0, ky1, k0, lanes, out + ptrdiff_t(p) * g.c);
  for (; p + 4 <= n; p += 4)
    dwSlide<4, KW, S, kPart>(g, base + p * g.pixStride, ky0, ky1, k0, lanes, out + ptrdiff_t(p) * g.c);
  return p;
}

// Whether pixels left over after the blocks of a run go one at a time across all their channels
// (dwPixel). With 16 registers that pays; at AVX-512 the lone pixels of the detector's 7x7 and
// 14x14 rows of 672 and 1152 channels were slower that way (each pixel's taps and weights no
// longer stay in L1 from one pixel to the next), so they keep one channel vector at a time.
constexpr bool kLoneAcross = V::kRegisters < 32;

// The blocks of a run for the channel vector at k0 (and with !kLoneAcross the pixels left over
// too); returns where the pixels left for dwPixel begin, the same for every channel vector.
template <bool kPart>
int dwRunVector(const DwGeo& g, ptrdiff_t base, int n, int ky0, int ky1, int kx0, int kx1, int k0, int lanes,
                float* out) {
  int p = 0;
  if (kx0 == 0 && kx1 == g.kw) {
    const int s = int(g.pixStride / g.c);
    if (g.kw == 3 && s == 1) p = dwSlideRun<3, 1, kPart>(g, base, n, ky0, ky1, k0, lanes, out);
    if (g.kw == 3 && s == 2) p = dwSlideRun<3, 2, kPart>(g, base, n, ky0, ky1, k0, lanes, out);
    if (g.kw == 5 && s == 1) p = dwSlideRun<5, 1, kPart>(g, base, n, ky0, ky1, k0, lanes, out);
    if (g.kw == 5 && s == 2) p = dwSlideRun<5, 2, kPart>(g, base, n, ky0, ky1, k0, lanes, out);
  }
  for (; p + kDwPixels <= n; p += kDwPixels)
    dwBlock<kDwPixels, kPart>(g, base + p * g.pixStride, ky0, ky1, kx0, kx1, k0, lanes, out + ptrdiff_t(p) * g.c);
  for (; p + 4 <= n; p += 4)
    dwBlock<4, kPart>(g, base + p * g.pixStride, ky0, ky1, kx0, kx1, k0, lanes, out + ptrdiff_t(p) * g.c);
  for (; !kLoneAcross && p < n; ++p)
    dwBlock<1, kPart>(g, base + p * g.pixStride, ky0, ky1, kx0, kx1, k0, lanes, out + ptrdiff_t(p) * g.c);
  return p;
}

// NC channel vectors from k0 of one output pixel: a lone pixel (a border column, or one left
// after the blocks) takes its independent sums across channels instead of one chain of taps
// at a time, which would wait on the adder's latency at every tap.
template <int NC>
NN_INLINE void dwChannels(const DwGeo& g, ptrdiff_t base, int ky0, int ky1, int kx0, int kx1, int k0, float* out) {
  VT acc[NC];
  NN_UNROLL for (int v = 0; v < NC; ++v) acc[v] = V::load(g.B + k0 + v * kW);
  for (int ky = ky0; ky < ky1; ++ky) {
    for (int kx = kx0; kx < kx1; ++kx) {
      const float* x = g.in + (base + ky * g.rowStride + ptrdiff_t(kx) * g.c + k0);
      const float* w = g.W + (ptrdiff_t(ky) * g.kw + kx) * g.c + k0;
      NN_UNROLL for (int v = 0; v < NC; ++v) acc[v] = V::add(acc[v], V::mul(V::load(x + v * kW), V::load(w + v * kW)));
    }
  }
  NN_UNROLL for (int v = 0; v < NC; ++v) emit(g.sink, false, out + k0 + v * kW, actVec(acc[v], g.act), kW);
}

constexpr int kDwLoneVectors = 4;

void dwPixel(const DwGeo& g, ptrdiff_t base, int ky0, int ky1, int kx0, int kx1, float* out) {
  int k = 0;
  for (; k + kDwLoneVectors * kW <= g.c; k += kDwLoneVectors * kW)
    dwChannels<kDwLoneVectors>(g, base, ky0, ky1, kx0, kx1, k, out);
  for (; k + kW <= g.c; k += kW) dwChannels<1>(g, base, ky0, ky1, kx0, kx1, k, out);
  if (k < g.c) dwBlock<1, true>(g, base, ky0, ky1, kx0, kx1, k, g.c - k, out);
}

// n output pixels of one row sharing a tap range, in pieces of kDwChunk pixels (whole blocks
// at every level) with every channel vector done for a piece before the next, so the input
// rows of a piece are still in L1 for its next channel vector.
constexpr int kDwChunk = 48;

void dwRun(const DwGeo& g, ptrdiff_t base, int n, int ky0, int ky1, int kx0, int kx1, float* out) {
  for (int p = 0; p < n; p += kDwChunk) {
    const int m = imin(kDwChunk, n - p);
    const ptrdiff_t b = base + p * g.pixStride;
    float* o = out + ptrdiff_t(p) * g.c;
    int k = 0, rest = 0;
    for (; k + kW <= g.c; k += kW) rest = dwRunVector<false>(g, b, m, ky0, ky1, kx0, kx1, k, kW, o);
    if (k < g.c) rest = dwRunVector<true>(g, b, m, ky0, ky1, kx0, kx1, k, g.c - k, o);
    for (int q = rest; q < m; ++q) dwPixel(g, b + q * g.pixStride, ky0, ky1, kx0, kx1, o + ptrdiff_t(q) * g.c);
  }
}

// Stride-1 rows whose two pixels fill whole vectors: half a vector of channels (AVX-512's 8,
// AVX2's 4, SSE2's 2) or one and a half (AVX-512's 24). The run of inner output pixels is one
// flat array of pixel-major values, and output value f meets input value f + kx·C for tap kx,
// so vectors are formed across pixels and no lane idles. Lane l of phase ph (vector ph of a
// pixel pair) takes the tap's weight for channel (ph·width + l) mod C, laid out once per call.
// A block takes NP pixel pairs at one phase, so that phase's weights of a kernel row stay in
// registers, and with C known at compile time tap kx + 2 of a pair reads what tap kx of the
// next pair does: the compiler loads it once. Each output's sum is still bias, then taps in
// (ky, kx) order. (Channel counts whose pattern does not repeat every two pixels, e.g. 28 at
// AVX2, were tried with runtime strides and were slower than the idle lanes.)
constexpr int kDwPairMax = 3 * kW;  // floats of a pixel pair

struct DwFlat {
  alignas(64) float w[25][kDwPairMax];
  alignas(64) float b[kDwPairMax];
};

inline bool dwFlatFits(int c, int kh, int kw, int sw) {
  return sw == 1 && (c == kW / 2 || c == 3 * kW / 2) && (kw == 3 || kw == 5) && kh <= 5;
}

inline void dwFlatLayOut(DwFlat& f, const DwGeo& g, int kh) {
  for (int i = 0; i < 2 * g.c; ++i) f.b[i] = g.B[i % g.c];
  for (int t = 0; t < kh * g.kw; ++t)
    for (int i = 0; i < 2 * g.c; ++i) f.w[t][i] = g.W[t * g.c + i % g.c];
}

// NP neighbouring pixel pairs at phase ph (vector ph of each pair).
template <int NP, int KW, int C, bool kPart>
NN_INLINE void dwFlatBlock(const DwGeo& g, const DwFlat& f, const float* in, int ky0, int ky1, int ph, int n,
                           float* out) {
  VT acc[NP];
  const VT b = V::load(f.b + ph * kW);
  NN_UNROLL for (int p = 0; p < NP; ++p) acc[p] = b;
  for (int ky = ky0; ky < ky1; ++ky) {
    const float* x = in + ky * g.rowStride;
    VT w[KW];
    NN_UNROLL for (int kx = 0; kx < KW; ++kx) w[kx] = V::load(f.w[ky * KW + kx] + ph * kW);
    NN_UNROLL for (int kx = 0; kx < KW; ++kx)
      NN_UNROLL for (int p = 0; p < NP; ++p)
        acc[p] = V::add(acc[p], V::mul(ld<kPart>(x + p * 2 * C + kx * C, n), w[kx]));
  }
  NN_UNROLL for (int p = 0; p < NP; ++p) emit(g.sink, kPart, out + p * 2 * C, actVec(acc[p], g.act), n);
}

// The n inner output pixels of one row: pairs in blocks, then one pair at a time, then the
// last pixel's C values.
template <int KW, int C>
void dwFlatRun(const DwGeo& g, const DwFlat& f, ptrdiff_t base, int n, int ky0, int ky1, float* out) {
  constexpr int NP = V::kRegisters >= 32 ? 16 : 8;
  constexpr int P = 2 * C / kW;
  const float* in = g.in + base;
  const ptrdiff_t pairs = n / 2;
  ptrdiff_t u = 0;
  for (; u + NP <= pairs; u += NP)
    for (int ph = 0; ph < P; ++ph)
      dwFlatBlock<NP, KW, C, false>(g, f, in + u * 2 * C + ph * kW, ky0, ky1, ph, kW, out + u * 2 * C + ph * kW);
  for (; u < pairs; ++u)
    for (int ph = 0; ph < P; ++ph)
      dwFlatBlock<1, KW, C, false>(g, f, in + u * 2 * C + ph * kW, ky0, ky1, ph, kW, out + u * 2 * C + ph * kW);
  if (n % 2 == 0) return;
  const ptrdiff_t at = pairs * 2 * C;
  int ph = 0;
  for (; (ph + 1) * kW <= C; ++ph)
    dwFlatBlock<1, KW, C, false>(g, f, in + at + ph * kW, ky0, ky1, ph, kW, out + at + ph * kW);
  dwFlatBlock<1, KW, C, true>(g, f, in + at + ph * kW, ky0, ky1, ph, C - ph * kW, out + at + ph * kW);
}

template <int KW>
void dwFlatRunC(const DwGeo& g, const DwFlat& f, ptrdiff_t base, int n, int ky0, int ky1, float* out) {
  if (g.c == kW / 2)
    dwFlatRun<KW, kW / 2>(g, f, base, n, ky0, ky1, out);
  else
    dwFlatRun<KW, 3 * kW / 2>(g, f, base, n, ky0, ky1, out);
}

}  // namespace

void depthwiseConv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w;
  const int oh = a.outShape.h, ow = a.outShape.w, c = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  if (c < 1) return;
  const int padTop = samePadBefore(d.padMode, kh, sh, oh, ih);
  const int padLeft = samePadBefore(d.padMode, kw, sw, ow, iw);
  const DwGeo g{a.in, ptrdiff_t(sw) * c, ptrdiff_t(iw) * c, c, kw, a.weights, a.bias, d.act, sinkOf(a)};
  const bool flatRows = dwFlatFits(c, kh, kw, sw);
  DwFlat flat;
  if (flatRows) dwFlatLayOut(flat, g, kh);
  int oxA = 0;
  while (oxA < ow && oxA * sw - padLeft < 0) ++oxA;
  int oxB = oxA;
  while (oxB < ow && oxB * sw - padLeft + kw <= iw) ++oxB;
  for (int oy = 0; oy < oh; ++oy) {
    const int iy0 = oy * sh - padTop;
    const int ky0 = imax(0, -iy0), ky1 = imin(kh, ih - iy0);
    float* outRow = a.out + ptrdiff_t(oy) * ow * c;
    auto base = [&](int ox) { return ptrdiff_t(iy0) * g.rowStride + ptrdiff_t(ox * sw - padLeft) * c; };
    auto single = [&](int ox) {
      const int ix0 = ox * sw - padLeft;
      dwRun(g, base(ox), 1, ky0, ky1, imax(0, -ix0), imin(kw, iw - ix0), outRow + ptrdiff_t(ox) * c);
    };
    for (int ox = 0; ox < oxA && ox < ow; ++ox) single(ox);
    if (oxB > oxA) {
      float* o = outRow + ptrdiff_t(oxA) * c;
      if (!flatRows) dwRun(g, base(oxA), oxB - oxA, ky0, ky1, 0, kw, o);
      if (flatRows && kw == 3) dwFlatRunC<3>(g, flat, base(oxA), oxB - oxA, ky0, ky1, o);
      if (flatRows && kw == 5) dwFlatRunC<5>(g, flat, base(oxA), oxB - oxA, ky0, ky1, o);
    }
    for (int ox = imax(oxA, oxB); ox < ow; ++ox) single(ox);
  }
}

// --- transposeConv2d ---------------------------------------------------------------------

namespace {

// The scalar order for one input pixel: every tap's dot product over the input channels,
// summed from 0 in channel order, then added to the output once.
inline void tconvPixelScalar(const KernelArgs& a, int iy, int ix, int padTop, int padLeft) {
  const LayerDesc& d = *a.desc;
  const int iw = a.inShape.w, ic = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w, oc = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW;
  const float* in = a.in + pixelIndex(iy, ix, iw, ic);
  for (int ky = 0; ky < kh; ++ky) {
    const int oy = iy * d.strideH - padTop + ky;
    if (oy < 0 || oy >= oh) continue;
    for (int kx = 0; kx < kw; ++kx) {
      const int ox = ix * d.strideW - padLeft + kx;
      if (ox < 0 || ox >= ow) continue;
      float* out = a.out + pixelIndex(oy, ox, ow, oc);
      for (int o = 0; o < oc; ++o) {
        const float* w = a.weights + ((ptrdiff_t(o) * kh + ky) * kw + kx) * ic;
        float s = 0.0f;
        for (int i = 0; i < ic; ++i) s = s + in[i] * w[i];
        out[o] = s + out[o];
      }
    }
  }
}

// A 2x2 kernel to one output channel that covers the output: the four taps' dot products s
// (lanes = input pixels ix..) land in rows oy and oy + 1, alternating between the taps of a
// row, so each row takes two whole vectors instead of one store per lane; bias added as there.
inline void tconvOneChannel2x2(const KernelArgs& a, int oy, int ix, const VT (&s)[4]) {
  const VT b = V::set1(a.bias[0]);
  for (int ky = 0; ky < 2; ++ky) {
    VT lo, hi;
    V::interleave(V::add(s[2 * ky], b), V::add(s[2 * ky + 1], b), lo, hi);
    float* out = a.out + pixelIndex(oy + ky, 2 * ix, a.outShape.w, 1);
    V::store(out, lo);
    V::store(out + kW, hi);
  }
}

// kW input pixels of one row at once, lanes = pixels: for NT (tap, output channel) pairs
// starting at pair t0 (pair t = (ky·kw + kx)·oc + o), the dot products over the input channels
// are formed lane-wise in channel order, then each lands on its one output element. With
// `cover` (each output element receives exactly one dot product, padding 0) the addressing is
// direct and the bias is added from B: the same sum, B[o] being what the fill would put there.
// `wb`, when set, holds every weight already broadcast (pair t, channel i at t·ic + i).
template <int NT, bool kCover, bool kTable>
inline void tconvLanes(const KernelArgs& a, int iy, int ix, int t0, int padTop, int padLeft, const VT* wb) {
  const LayerDesc& d = *a.desc;
  const int iw = a.inShape.w, ic = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w, oc = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW;
  const float* in = a.in + pixelIndex(iy, ix, iw, ic);
  const float* w[NT];
  NN_UNROLL for (int t = 0; t < NT; ++t) {
    const int tap = (t0 + t) / oc, o = (t0 + t) % oc;
    w[t] = a.weights + ((ptrdiff_t(o) * kh + tap / kw) * kw + tap % kw) * ic;
  }
  auto weight = [&](int t, int i) { return kTable ? wb[ptrdiff_t(t0 + t) * ic + i] : V::set1(w[t][i]); };
  VT s[NT];
  NN_UNROLL for (int t = 0; t < NT; ++t) s[t] = V::zero();
  int i = 0;
  // kW channels at a time: the kW pixels' channel vectors, transposed into one vector per
  // channel; the channels that remain are gathered one by one.
  for (; i + kW <= ic; i += kW) {
    VT x[kW];
    NN_UNROLL for (int l = 0; l < kW; ++l) x[l] = V::load(in + ptrdiff_t(l) * ic + i);
    V::transpose(x);
    NN_UNROLL for (int j = 0; j < kW; ++j) {
      NN_UNROLL for (int t = 0; t < NT; ++t) s[t] = V::add(s[t], V::mul(x[j], weight(t, i + j)));
    }
  }
  for (; i < ic; ++i) {
    const VT x = V::gather(in + i, ic);
    NN_UNROLL for (int t = 0; t < NT; ++t) s[t] = V::add(s[t], V::mul(x, weight(t, i)));
  }
  if constexpr (kCover && NT == 4) {
    if (oc == 1 && kh == 2 && kw == 2 && t0 == 0) return tconvOneChannel2x2(a, iy * d.strideH - padTop, ix, s);
  }
  NN_UNROLL for (int t = 0; t < NT; ++t) {
    alignas(64) float lane[kW];
    V::store(lane, s[t]);
    const int tap = (t0 + t) / oc, o = (t0 + t) % oc;
    const int ky = tap / kw, kx = tap % kw;
    const int oy = iy * d.strideH - padTop + ky;
    if (kCover) {
      // Lane l lands at column (ix + l)·kw + kx of row oy.
      float* out = a.out + pixelIndex(oy, ix * kw + kx, ow, oc) + o;
      const float b = a.bias[o];
      const ptrdiff_t step = ptrdiff_t(kw) * oc;
      for (int l = 0; l < kW; ++l) out[l * step] = lane[l] + b;
      continue;
    }
    if (oy < 0 || oy >= oh) continue;
    for (int l = 0; l < kW; ++l) {
      const int ox = (ix + l) * d.strideW - padLeft + kx;
      if (ox < 0 || ox >= ow) continue;
      float& out = a.out[pixelIndex(oy, ox, ow, oc) + o];
      out = lane[l] + out;
    }
  }
}

template <bool kCover, bool kTable>
inline void tconvRow(const KernelArgs& a, int iy, int padTop, int padLeft, const VT* wb) {
  const int iw = a.inShape.w, pairs = a.desc->kernelH * a.desc->kernelW * a.outShape.c;
  int ix = 0;
  for (; ix + kW <= iw; ix += kW) {
    int t = 0;
    for (; t + 4 <= pairs; t += 4) tconvLanes<4, kCover, kTable>(a, iy, ix, t, padTop, padLeft, wb);
    for (; t < pairs; ++t) tconvLanes<1, kCover, kTable>(a, iy, ix, t, padTop, padLeft, wb);
  }
  for (; ix < iw; ++ix) tconvPixelScalar(a, iy, ix, padTop, padLeft);
}

// At 4 lanes (SSE2) a broadcast is a shuffle, which the multiplies wait for; a small kernel's
// weights are broadcast once per layer instead of once per group of input pixels.
constexpr int kTconvTable = kW == 4 ? 256 : 0;

template <bool kCover>
inline void tconvRows(const KernelArgs& a, int padTop, int padLeft) {
  const int ic = a.inShape.c, kh = a.desc->kernelH, kw = a.desc->kernelW, oc = a.outShape.c;
  const int64_t entries = int64_t(kh) * kw * oc * ic;
  if (kTconvTable == 0 || entries > kTconvTable) {
    for (int iy = 0; iy < a.inShape.h; ++iy) tconvRow<kCover, false>(a, iy, padTop, padLeft, nullptr);
    return;
  }
  VT wb[kTconvTable > 0 ? kTconvTable : 1];
  for (int t = 0; t < kh * kw * oc; ++t) {
    const int tap = t / oc, o = t % oc;
    const float* w = a.weights + ((ptrdiff_t(o) * kh + tap / kw) * kw + tap % kw) * ic;
    for (int i = 0; i < ic; ++i) wb[ptrdiff_t(t) * ic + i] = V::set1(w[i]);
  }
  for (int iy = 0; iy < a.inShape.h; ++iy) tconvRow<kCover, true>(a, iy, padTop, padLeft, wb);
}

}  // namespace

void transposeConv2d(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w;
  const int oh = a.outShape.h, ow = a.outShape.w, oc = a.outShape.c;
  const int kh = d.kernelH, kw = d.kernelW, sh = d.strideH, sw = d.strideW;
  const int padTop = transposePadBefore(kh, sh, ih, oh);
  const int padLeft = transposePadBefore(kw, sw, iw, ow);
  if (oc < 1) return;
  // When taps never overlap (kernel no larger than the stride) every output element receives
  // at most one dot product, so input pixels can be taken kW at a time; otherwise the
  // contributions must land in input-pixel order and the pixels go one by one. When the taps
  // also tile the output exactly, every element receives exactly one.
  const bool disjoint = kh <= sh && kw <= sw && sh > 0 && sw > 0;
  const bool cover = disjoint && kh == sh && kw == sw && padTop == 0 && padLeft == 0 &&
                     int64_t(ih) * sh == oh && int64_t(iw) * sw == ow;
  const ptrdiff_t P = ptrdiff_t(oh) * ow;
  // With `cover` and whole groups of input pixels every element is written once, with the bias
  // added there: no fill first.
  if (cover && iw % kW == 0) {
    tconvRows<true>(a, padTop, padLeft);
    return;
  }
  if (oc == 1) {
    for (ptrdiff_t p = 0; p < P; ++p) a.out[p] = a.bias[0];
  } else {
    for (ptrdiff_t p = 0; p < P; ++p) std::memcpy(a.out + p * oc, a.bias, sizeof(float) * size_t(oc));
  }
  if (disjoint) {
    tconvRows<false>(a, padTop, padLeft);
    return;
  }
  for (int iy = 0; iy < ih; ++iy)
    for (int ix = 0; ix < iw; ++ix) tconvPixelScalar(a, iy, ix, padTop, padLeft);
}

// --- element-wise ------------------------------------------------------------------------

void hardSwish(const KernelArgs& a) {
  const size_t n = countOf(a.outShape);
  size_t e = 0;
  for (; e + kW <= n; e += kW) V::store(a.out + e, hardSwishVec(V::load(a.in + e)));
  if (e < n) V::storeN(a.out + e, hardSwishVec(V::loadN(a.in + e, int(n - e))), int(n - e));
}

void relu(const KernelArgs& a) {
  const size_t n = countOf(a.outShape);
  size_t e = 0;
  for (; e + kW <= n; e += kW) V::store(a.out + e, V::max(V::load(a.in + e), V::zero()));
  if (e < n) V::storeN(a.out + e, V::max(V::loadN(a.in + e, int(n - e)), V::zero()), int(n - e));
}

void relu6(const KernelArgs& a) {
  const size_t n = countOf(a.outShape);
  size_t e = 0;
  for (; e + kW <= n; e += kW) V::store(a.out + e, actVec(V::load(a.in + e), Activation::Relu6));
  if (e < n) V::storeN(a.out + e, actVec(V::loadN(a.in + e, int(n - e)), Activation::Relu6), int(n - e));
}

namespace {

// sigmoidExp of kernel_common.h, lane-wise: the same operations in the same order, for N
// vectors of doubles in lockstep. Each lane's series is one long chain of dependent steps;
// written side by side, independent chains keep the arithmetic units busy.
template <int N>
NN_INLINE void expLanes(V::D::T (&y)[N]) {
  using D = V::D;
  D::T k[N], r[N], p[N];
  NN_UNROLL for (int m = 0; m < N; ++m) {
    D::T t = D::max(D::set1(kExpLo), y[m]);  // kExpLo > y ? kExpLo : y
    t = D::min(D::set1(kExpHi), t);          // kExpHi < t ? kExpHi : t
    k[m] = D::add(D::mul(t, D::set1(kLog2e)), D::set1(kRoundMagic));
    const D::T n = D::sub(k[m], D::set1(kRoundMagic));
    r[m] = D::sub(D::sub(t, D::mul(n, D::set1(kLn2C1))), D::mul(n, D::set1(kLn2C2)));
    p[m] = D::set1(kExpTaylor[11]);
  }
  NN_UNROLL for (int j = 10; j >= 0; --j) {
    NN_UNROLL for (int m = 0; m < N; ++m) p[m] = D::add(D::mul(p[m], r[m]), D::set1(kExpTaylor[j]));
  }
  NN_UNROLL for (int m = 0; m < N; ++m) y[m] = D::mul(p[m], D::pow2(k[m]));
}

// M float vectors: e = exp(−x) rounded to float, then 1 / (e + 1).
template <int M>
NN_INLINE void sigmoidVecs(VT (&x)[M]) {
  V::D::T d[2 * M];
  NN_UNROLL for (int m = 0; m < M; ++m) {
    d[2 * m] = V::D::neg(V::widenLo(x[m]));
    d[2 * m + 1] = V::D::neg(V::widenHi(x[m]));
  }
  expLanes<2 * M>(d);
  NN_UNROLL for (int m = 0; m < M; ++m) {
    const VT e = V::narrow(d[2 * m], d[2 * m + 1]);
    x[m] = V::div(V::set1(1.0f), V::add(e, V::set1(1.0f)));
  }
}

}  // namespace

void sigmoid(const KernelArgs& a) {
  const size_t n = countOf(a.outShape);
  constexpr int M = 3;
  size_t e = 0;
  for (; e + M * kW <= n; e += M * kW) {
    VT x[M];
    NN_UNROLL for (int m = 0; m < M; ++m) x[m] = V::load(a.in + e + m * kW);
    sigmoidVecs<M>(x);
    NN_UNROLL for (int m = 0; m < M; ++m) V::store(a.out + e + m * kW, x[m]);
  }
  for (; e + kW <= n; e += kW) {
    VT x[1] = {V::load(a.in + e)};
    sigmoidVecs<1>(x);
    V::store(a.out + e, x[0]);
  }
  if (e < n) {
    VT x[1] = {V::loadN(a.in + e, int(n - e))};
    sigmoidVecs<1>(x);
    V::storeN(a.out + e, x[0], int(n - e));
  }
}

namespace {

template <bool kMul>
inline VT binVec(VT x, VT y) {
  return kMul ? V::mul(x, y) : V::add(x, y);
}

// out[k] = f(x[k] op y[k]) for k < n; x and y advance per element only when their flag says so
// (otherwise they are a per-channel vector read at the same k).
template <bool kMul>
inline void binRow(const Sink& sink, const float* x, const float* y, float* out, size_t n, int32_t act) {
  size_t k = 0;
  for (; k + kW <= n; k += kW)
    emit(sink, false, out + k, actVec(binVec<kMul>(V::load(x + k), V::load(y + k)), act), kW);
  if (k < n) {
    const int m = int(n - k);
    emit(sink, true, out + k, actVec(binVec<kMul>(V::loadN(x + k, m), V::loadN(y + k, m)), act), m);
  }
}

template <bool kMul>
void binary(const KernelArgs& a) {
  const size_t E = countOf(a.outShape);
  const size_t c = size_t(a.outShape.c);
  const bool fullA = countOf(a.inShape) == E;
  const bool fullB = countOf(a.in2Shape) == E;
  const int32_t act = a.desc->act;
  if (fullA && fullB) {
    binRow<kMul>(sinkOf(a), a.in, a.in2, a.out, E, act);
    return;
  }
  if (c == 0) return;
  // At least one side repeats per pixel: walk pixel by pixel instead of taking e mod c.
  for (size_t p = 0; p * c < E; ++p) {
    const float* x = fullA ? a.in + p * c : a.in;
    const float* y = fullB ? a.in2 + p * c : a.in2;
    binRow<kMul>(sinkOf(a), x, y, a.out + p * c, c < E - p * c ? c : E - p * c, act);
  }
}

}  // namespace

void add(const KernelArgs& a) { binary<false>(a); }
void mul(const KernelArgs& a) { binary<true>(a); }

// --- reductions and pools ------------------------------------------------------------------

namespace {
// NV neighbouring vectors of channels side by side: each sum is one long chain of dependent
// adds, and several chains at once keep the adder busy.
template <int NV, bool kPart>
inline void meanVectors(const float* in, ptrdiff_t P, int c, int k, int n, float fp, float* out) {
  VT s[NV];
  NN_UNROLL for (int v = 0; v < NV; ++v) s[v] = V::zero();
  for (ptrdiff_t p = 0; p < P; ++p) {
    NN_UNROLL for (int v = 0; v < NV; ++v) s[v] = V::add(s[v], ld<kPart>(in + p * c + k + kW * v, n));
  }
  NN_UNROLL for (int v = 0; v < NV; ++v) st<kPart>(out + k + kW * v, V::div(s[v], V::set1(fp)), n);
}
}  // namespace

void mean(const KernelArgs& a) {
  const int c = a.inShape.c;
  if (c < 1) return;
  const ptrdiff_t P = ptrdiff_t(a.inShape.h) * a.inShape.w;
  const float fp = float(P);
  int k = 0;
  for (; k + 8 * kW <= c; k += 8 * kW) meanVectors<8, false>(a.in, P, c, k, kW, fp, a.out);
  for (; k + 4 * kW <= c; k += 4 * kW) meanVectors<4, false>(a.in, P, c, k, kW, fp, a.out);
  for (; k + 2 * kW <= c; k += 2 * kW) meanVectors<2, false>(a.in, P, c, k, kW, fp, a.out);
  for (; k + kW <= c; k += kW) meanVectors<1, false>(a.in, P, c, k, kW, fp, a.out);
  if (k < c) meanVectors<1, true>(a.in, P, c, k, c - k, fp, a.out);
}

namespace {

template <bool kMax, bool kPart>
inline void poolVector(const float* in, ptrdiff_t base, int iw, int c, int ky0, int ky1, int kx0, int kx1, int k,
                       int n, int q, int32_t act, float* out) {
  VT m = V::set1(kMaxPoolStart), s = V::zero();
  for (int ky = ky0; ky < ky1; ++ky) {
    for (int kx = kx0; kx < kx1; ++kx) {
      const VT v = ld<kPart>(in + (base + (ptrdiff_t(ky) * iw + kx) * c + k), n);
      if (kMax)
        m = V::max(v, m);  // v > m ? v : m, as the scalar comparison
      else
        s = V::add(s, v);
    }
  }
  st<kPart>(out + k, actVec(kMax ? m : V::div(s, V::set1(float(imax(q, 1)))), act), n);
}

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
    const int ky0 = imax(0, -iy0), ky1 = imin(kh, ih - iy0);
    for (int ox = 0; ox < ow; ++ox) {
      const int ix0 = ox * sw - padLeft;
      const int kx0 = imax(0, -ix0), kx1 = imin(kw, iw - ix0);
      const ptrdiff_t base = (ptrdiff_t(iy0) * iw + ix0) * c;
      float* out = a.out + pixelIndex(oy, ox, ow, c);
      const int q = imax(0, ky1 - ky0) * imax(0, kx1 - kx0);
      int k = 0;
      for (; k + kW <= c; k += kW) poolVector<kMax, false>(a.in, base, iw, c, ky0, ky1, kx0, kx1, k, kW, q, d.act, out);
      if (k < c) poolVector<kMax, true>(a.in, base, iw, c, ky0, ky1, kx0, kx1, k, c - k, q, d.act, out);
    }
  }
}

}  // namespace

void averagePool2d(const KernelArgs& a) { pool<false>(a); }
void maxPool2d(const KernelArgs& a) { pool<true>(a); }

// --- resampling and copies ---------------------------------------------------------------

namespace {
template <bool kPart>
inline void bilinearVector(const float* r00, const float* r01, const float* r10, const float* r11, VT wy0, VT dy,
                           VT wx0, VT dx, int k, int n, float* out) {
  // Each term is (value · row weight) · column weight; the four are summed left to right.
  const VT t00 = V::mul(V::mul(ld<kPart>(r00 + k, n), wy0), wx0);
  const VT t01 = V::mul(V::mul(ld<kPart>(r01 + k, n), wy0), dx);
  const VT t10 = V::mul(V::mul(ld<kPart>(r10 + k, n), dy), wx0);
  const VT t11 = V::mul(V::mul(ld<kPart>(r11 + k, n), dy), dx);
  st<kPart>(out + k, V::add(V::add(V::add(t00, t01), t10), t11), n);
}

// The same sum from input values already multiplied by their row weight (p0 = value · (1 − dy)
// of the top row, p1 = value · dy of the bottom row), at columns x0 and x1.
template <bool kPart>
inline void bilinearFromRows(const float* p0, const float* p1, ptrdiff_t x0, ptrdiff_t x1, VT wx0, VT dx, int k,
                             int n, float* out) {
  const VT t00 = V::mul(ld<kPart>(p0 + x0 + k, n), wx0);
  const VT t01 = V::mul(ld<kPart>(p0 + x1 + k, n), dx);
  const VT t10 = V::mul(ld<kPart>(p1 + x0 + k, n), wx0);
  const VT t11 = V::mul(ld<kPart>(p1 + x1 + k, n), dx);
  st<kPart>(out + k, V::add(V::add(V::add(t00, t01), t10), t11), n);
}

// A group of output columns: their source columns and weights, worked out once for all rows.
struct BilinearCols {
  static constexpr int kGroup = 64;
  int m;
  int x0[kGroup], x1[kGroup];
  float dx[kGroup];
  int lo, hi;  // the source columns the group reads
};

// Where the output is no narrower than the input, neighbouring output columns read the same
// input columns with the same row weight: the row products (value · row weight) are formed once
// per input value of the row into `rows` (two runs of kRowFloats) and shared, the same products.
constexpr int kRowFloats = 4096;

inline void scaleRun(const float* in, size_t n, VT w, float* out) {
  size_t e = 0;
  for (; e + kW <= n; e += kW) V::store(out + e, V::mul(V::load(in + e), w));
  if (e < n) V::storeN(out + e, V::mul(V::loadN(in + e, int(n - e)), w), int(n - e));
}

// One output row of a group from input rows row0 and row1.
inline void bilinearRow(const float* row0, const float* row1, int c, float dy, const BilinearCols& g,
                        float* rows, float* out) {
  const VT vwy0 = V::set1(1.0f - dy), vdy = V::set1(dy);
  const int span = g.hi - g.lo + 1;
  if (span <= g.m && int64_t(span) * c <= kRowFloats) {
    float* p0 = rows;
    float* p1 = rows + kRowFloats;
    scaleRun(row0 + ptrdiff_t(g.lo) * c, size_t(span) * size_t(c), vwy0, p0);
    scaleRun(row1 + ptrdiff_t(g.lo) * c, size_t(span) * size_t(c), vdy, p1);
    for (int j = 0; j < g.m; ++j) {
      const VT vwx0 = V::set1(1.0f - g.dx[j]), vdx = V::set1(g.dx[j]);
      const ptrdiff_t x0 = ptrdiff_t(g.x0[j] - g.lo) * c, x1 = ptrdiff_t(g.x1[j] - g.lo) * c;
      float* o = out + ptrdiff_t(j) * c;
      int k = 0;
      for (; k + kW <= c; k += kW) bilinearFromRows<false>(p0, p1, x0, x1, vwx0, vdx, k, kW, o);
      if (k < c) bilinearFromRows<true>(p0, p1, x0, x1, vwx0, vdx, k, c - k, o);
    }
    return;
  }
  for (int j = 0; j < g.m; ++j) {
    const VT vwx0 = V::set1(1.0f - g.dx[j]), vdx = V::set1(g.dx[j]);
    const float* r00 = row0 + ptrdiff_t(g.x0[j]) * c;
    const float* r01 = row0 + ptrdiff_t(g.x1[j]) * c;
    const float* r10 = row1 + ptrdiff_t(g.x0[j]) * c;
    const float* r11 = row1 + ptrdiff_t(g.x1[j]) * c;
    float* o = out + ptrdiff_t(j) * c;
    int k = 0;
    for (; k + kW <= c; k += kW) bilinearVector<false>(r00, r01, r10, r11, vwy0, vdy, vwx0, vdx, k, kW, o);
    if (k < c) bilinearVector<true>(r00, r01, r10, r11, vwy0, vdy, vwx0, vdx, k, c - k, o);
  }
}

void resizeNearest(const KernelArgs& a) {
  const int ih = a.inShape.h, iw = a.inShape.w, c = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w;
  const size_t pixelBytes = sizeof(float) * size_t(imax(c, 0));
  for (int oy = 0; oy < oh; ++oy) {
    const int iy = int(ih - 1 < int64_t(ih) * oy / oh ? ih - 1 : int64_t(ih) * oy / oh);
    for (int ox = 0; ox < ow; ++ox) {
      const int ix = int(iw - 1 < int64_t(iw) * ox / ow ? iw - 1 : int64_t(iw) * ox / ow);
      std::memcpy(a.out + pixelIndex(oy, ox, ow, c), a.in + pixelIndex(iy, ix, iw, c), pixelBytes);
    }
  }
}

}  // namespace

void resize(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, c = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w;
  if (d.padMode == 1) return resizeNearest(a);
  if (c < 1) return;
  float scaleY = float(ih) / float(oh), scaleX = float(iw) / float(ow);
  if (d.strideW != 0) {
    if (oh > 1) scaleY = float(ih - 1) / float(oh - 1);
    if (ow > 1) scaleX = float(iw - 1) / float(ow - 1);
  }
  const bool halfPixel = d.strideH != 0;
  BilinearCols g;
  alignas(64) float rows[2 * kRowFloats];
  for (int oxA = 0; oxA < ow; oxA += BilinearCols::kGroup) {
    g.m = imin(BilinearCols::kGroup, ow - oxA);
    g.lo = iw - 1, g.hi = 0;
    for (int j = 0; j < g.m; ++j) {
      const int ox = oxA + j;
      const float x = halfPixel ? (float(ox) + 0.5f) * scaleX - 0.5f : float(ox) * scaleX;
      g.x0[j] = imin(iw - 1, imax(0, int(__builtin_floorf(x))));
      g.x1[j] = imin(iw - 1, int(__builtin_ceilf(x)));
      g.dx[j] = x - float(g.x0[j]);
      g.lo = imin(g.lo, imin(g.x0[j], g.x1[j]));
      g.hi = imax(g.hi, imax(g.x0[j], g.x1[j]));
    }
    for (int oy = 0; oy < oh; ++oy) {
      const float y = halfPixel ? (float(oy) + 0.5f) * scaleY - 0.5f : float(oy) * scaleY;
      const int y0 = imin(ih - 1, imax(0, int(__builtin_floorf(y))));
      const int y1 = imin(ih - 1, int(__builtin_ceilf(y)));
      bilinearRow(a.in + pixelIndex(y0, 0, iw, c), a.in + pixelIndex(y1, 0, iw, c), c, y - float(y0), g, rows,
                  a.out + pixelIndex(oy, oxA, ow, c));
    }
  }
}

// Rows and columns added, no channels: the margins are zeroed and each input row copied whole,
// so every output float is written once.
void padSpatial(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, c = a.inShape.c;
  const int oh = a.outShape.h, ow = a.outShape.w;
  const int top = d.strideW, left = d.padMode;
  const size_t rowFloats = size_t(ow) * size_t(c), leftFloats = size_t(left) * size_t(c);
  const size_t rightFloats = size_t(ow - left - iw) * size_t(c), inFloats = size_t(iw) * size_t(c);
  for (int y = 0; y < oh; ++y) {
    float* out = a.out + ptrdiff_t(y) * ptrdiff_t(rowFloats);
    const int iy = y - top;
    if (iy < 0 || iy >= ih) {
      std::memset(out, 0, sizeof(float) * rowFloats);
      continue;
    }
    if (leftFloats) std::memset(out, 0, sizeof(float) * leftFloats);
    std::memcpy(out + leftFloats, a.in + ptrdiff_t(iy) * ptrdiff_t(inFloats), sizeof(float) * inFloats);
    if (rightFloats) std::memset(out + leftFloats + inFloats, 0, sizeof(float) * rightFloats);
  }
}

void pad(const KernelArgs& a) {
  const LayerDesc& d = *a.desc;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int ow = a.outShape.w, oc = a.outShape.c;
  if (ic == oc && ic > 0 && d.weightOffset == 0 && d.strideW >= 0 && d.padMode >= 0 &&
      int64_t(d.strideW) + ih <= a.outShape.h && int64_t(d.padMode) + iw <= ow)
    return padSpatial(a);
  std::memset(a.out, 0, sizeof(float) * countOf(a.outShape));
  const size_t pixelBytes = sizeof(float) * size_t(imax(ic, 0));
  for (int iy = 0; iy < ih; ++iy)
    for (int ix = 0; ix < iw; ++ix)
      std::memcpy(a.out + pixelIndex(iy + d.strideW, ix + d.padMode, ow, oc) + d.weightOffset,
                  a.in + pixelIndex(iy, ix, iw, ic), pixelBytes);
}

void reshape(const KernelArgs& a) {
  const size_t n1 = countOf(a.inShape), n2 = countOf(a.outShape);
  const size_t n = n1 < n2 ? n1 : n2;
  if (n) std::memcpy(a.out, a.in, sizeof(float) * n);
}

void concat(const KernelArgs& a) {
  const size_t n1 = countOf(a.inShape), n2 = countOf(a.in2Shape);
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

// --- depthToSpace ------------------------------------------------------------------------

// Each input pixel's channel run (dy, dx) is one output pixel's whole run: block copies.
void depthToSpace(const KernelArgs& a) {
  const int b = a.desc->strideW;
  const int ih = a.inShape.h, iw = a.inShape.w, ic = a.inShape.c;
  const int ow = a.outShape.w, oc = a.outShape.c;
  if (b < 1 || oc < 1 || int64_t(oc) * b * b > ic) return;
  const size_t runBytes = sizeof(float) * size_t(oc);
  for (int y = 0; y < ih; ++y)
    for (int dy = 0; dy < b; ++dy) {
      float* out = a.out + pixelIndex(y * b + dy, 0, ow, oc);
      for (int x = 0; x < iw; ++x) {
        const float* in = a.in + pixelIndex(y, x, iw, ic) + ptrdiff_t(dy) * b * oc;
        std::memcpy(out + ptrdiff_t(x) * b * oc, in, runBytes * size_t(b));
      }
    }
}

#undef NN_UNROLL
#undef NN_INLINE

// Sixteen pixels to a register; patches of at most 8 columns (the finer levels'
// blocks) take two rows to a register.
#include "subject/worker_flow_cpu_cost.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace fx {
namespace {

// Bytes 0 to 15 all ones, then zeros: 16 - k bytes from kTailMask + k keep the
// first 16 - k lanes.
alignas(16) const uint8_t kTailMask[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace

// Widths up to 8 return from the first branch, wider ones go on to the 16-byte loop; both keep two
// partial sums in acc and join them at the end.
int64_t patchCostSse2(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t n, int32_t rows) {
  const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
  if (n <= 8) {
    // Two rows to a register.
    const __m128i half = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kTailMask + 16 - n));
    // With n = 3, lanes 0 to 2 and 8 to 10 stay: three pixels of each row.
    const __m128i both = _mm_unpacklo_epi64(half, half);
    __m128i acc = _mm_setzero_si128();
    int32_t y = 0;
    for (; y + 2 <= rows; y += 2, a += 2 * stride, b += 2 * stride) {
      const __m128i va = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + stride)));
      const __m128i vb = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + stride)));
      // Saturating subtraction gives 0 one way and the distance the other, so the OR is |a - b|;
      // taking one off then stops at 0. For 10 and 13: 0 | 3, then 2.
      const __m128i d = _mm_subs_epu8(_mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va)), one);
      // The SAD against zero adds each half's eight bytes into a 64-bit lane, so the byte sums
      // cannot overflow.
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(d, both), zero));
    }
    // An odd last row, as y = 4 of 5, loads alone: pairing it would count a row outside the patch.
    if (y < rows) {
      const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
      const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
      const __m128i d = _mm_subs_epu8(_mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va)), one);
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(d, half), zero));
    }
    return _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
  }
  // n = 20 splits into 16 and 4; n = 12 leaves whole at 0, so only the masked load runs.
  const int32_t whole = n & ~15, tail = n - whole;
  const __m128i tailMask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask + 16 - tail));
  __m128i acc = _mm_setzero_si128();
  for (int32_t y = 0; y < rows; ++y, a += stride, b += stride) {
    for (int32_t x = 0; x < whole; x += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
      const __m128i d = _mm_subs_epu8(_mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va)), one);
      acc = _mm_add_epi64(acc, _mm_sad_epu8(d, zero));
    }
    // With no tail this load would reach 16 bytes past the row's end, one more than the header
    // allows.
    if (tail > 0) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + whole));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + whole));
      const __m128i d = _mm_subs_epu8(_mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va)), one);
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(d, tailMask), zero));
    }
  }
  return _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
}

}  // namespace fx
#endif

// The conversion's row loops in AVX2, 32 pixels a step, bit for bit the same as the portable loops (which
// finish the pixels left over at the end of a row). Compiled for every x86-64 build and chosen at run time,
// so one binary still runs on processors without AVX2.
#include "screen/pixel_rows.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#define DOVRA_AVX2 __attribute__((target("avx2")))

namespace dovra::screen {

namespace {

constexpr std::size_t kStep = 32;  // pixels of one row handled by one pass of the vector loops

DOVRA_AVX2 inline __m256i load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

DOVRA_AVX2 inline void store(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// packus and hadd work within each 128-bit half; this puts the 32-bit groups they leave back in order.
DOVRA_AVX2 inline __m256i in_order(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Luma of 32 pixels. maddubs multiplies unsigned by signed bytes and 157 does not fit a signed byte, so
// the pixels are made signed instead (p - 128, by flipping the top bit) and the coefficients unsigned:
// 16 (B - 128) + 157 (G - 128) + 47 (R - 128) = X - 28160 never leaves 16 bits, and adding
// 28160 + 128 (rounding) + 16 x 256 (the offset) before the shift gives ((X + 128) >> 8) + 16 exactly.
DOVRA_AVX2 inline __m256i luma_products(__m256i px) {
  const __m256i coefficients = _mm256_set1_epi32(0x002F9D10);  // bytes 16, 157, 47, 0 for B, G, R, A
  return _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(px, _mm256_set1_epi8(-128)));
}

DOVRA_AVX2 inline __m256i luma16(__m256i first, __m256i second) {
  const __m256i sums = _mm256_hadd_epi16(luma_products(first), luma_products(second));
  return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(32384)), 8);
}

DOVRA_AVX2 inline __m256i luma32(const __m256i (&px)[4]) {
  return in_order(_mm256_packus_epi16(luma16(px[0], px[1]), luma16(px[2], px[3])));
}

// Per channel, the rounded averages of the 2 x 2 blocks of 8 columns of two rows, as 16-bit B, G, R, A of
// 4 blocks. mulhrs by 2^13 computes ((s >> 1) + 1) >> 1, which is (s + 2) >> 2 for every s >= 0.
DOVRA_AVX2 inline __m256i block_averages(__m256i top, __m256i bottom) {
  const __m128i pair_channels = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i group = _mm256_broadcastsi128_si256(pair_channels);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, group), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, group), ones));
  return _mm256_mulhrs_epi16(sums, _mm256_set1_epi16(1 << 13));
}

// U and V of 8 blocks given as BGRA bytes: -26 R - 86 G + 112 B and 112 R - 102 G - 10 B stay within
// +-28560, and adding 128 + 128 x 256 before a logical shift gives ((x + 128) >> 8) + 128 with the
// arithmetic shift's rounding. The clamps to -112 and 240 never bind for 8-bit input, so none is needed.
DOVRA_AVX2 inline __m256i chroma_of_blocks(__m256i blocks) {
  const __m256i u = _mm256_set1_epi32(0x00E6AA70);  // 112, -86, -26, 0 as signed bytes
  const __m256i v = _mm256_set1_epi32(0x00709AF6);  // -10, -102, 112, 0
  const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(blocks, u), _mm256_maddubs_epi16(blocks, v));
  return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(-32640)), 8);  // 0x8080
}

// 16 U, V pairs from 32 columns of two rows.
DOVRA_AVX2 inline __m256i chroma32(const __m256i (&top)[4], const __m256i (&bottom)[4]) {
  __m256i averages[4];
  for (std::size_t i = 0; i < 4; ++i) averages[i] = block_averages(top[i], bottom[i]);
  const __m256i first = chroma_of_blocks(_mm256_packus_epi16(averages[0], averages[1]));
  const __m256i second = chroma_of_blocks(_mm256_packus_epi16(averages[2], averages[3]));
  // Each half now holds four U bytes, four V bytes, four U, four V; interleave them into pairs.
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return in_order(_mm256_shuffle_epi8(_mm256_packus_epi16(first, second), _mm256_broadcastsi128_si256(pairs)));
}

// Every source vector is loaded once and every result computed before the first store: the outputs
// may, for all the compiler knows, overlap the rows, and a store in between would force the loads again.
DOVRA_AVX2 void row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* luma_top,
                              std::uint8_t* luma_bottom, std::uint8_t* uv, std::size_t width) {
  std::size_t c = 0;
  for (; c + kStep <= width; c += kStep) {
    __m256i t[4];
    __m256i b[4];
    for (std::size_t i = 0; i < 4; ++i) {
      t[i] = load(top + 4 * c + 32 * i);
      b[i] = load(bottom + 4 * c + 32 * i);
    }
    const __m256i y_top = luma32(t);
    const __m256i y_bottom = luma32(b);
    const __m256i chroma = chroma32(t, b);
    store(luma_top + c, y_top);
    store(luma_bottom + c, y_bottom);
    store(uv + c, chroma);
  }
  portable_row_pair(top + 4 * c, bottom + 4 * c, luma_top + c, luma_bottom + c, uv + c, width - c);
}

// 8 output pixels a step: 16 source pixels of each row.
DOVRA_AVX2 void average_pairs_avx2(const std::uint8_t* row_a, const std::uint8_t* row_b, std::uint8_t* out,
                                   std::size_t count) {
  std::size_t c = 0;
  for (; c + 8 <= count; c += 8) {
    const __m256i first = block_averages(load(row_a + 8 * c), load(row_b + 8 * c));
    const __m256i second = block_averages(load(row_a + 8 * c + 32), load(row_b + 8 * c + 32));
    store(out + 4 * c, _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8));
  }
  portable_average_pairs(row_a + 8 * c, row_b + 8 * c, out + 4 * c, count - c);
}

}  // namespace

bool avx2_row_kernels(RowKernels& kernels) {
  if (!__builtin_cpu_supports("avx2")) return false;
  kernels.row_pair = row_pair_avx2;
  kernels.average_pairs = average_pairs_avx2;
  return true;
}

}  // namespace dovra::screen

#else

namespace dovra::screen {

bool avx2_row_kernels(RowKernels&) { return false; }

}  // namespace dovra::screen

#endif

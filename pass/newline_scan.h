// Finding and counting line ends, 64 bytes at a time: the byte that ends a line is the text form's
// (ByteText::LINE_END), given as BYTE.

#ifndef ZEMRA_PASS_NEWLINE_SCAN_H_
#define ZEMRA_PASS_NEWLINE_SCAN_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZEMRA_NEWLINE_SSE2 1
#endif
#include "pass/x86_level.h"
#if defined(ZEMRA_NEWLINE_SSE2) && defined(ZEMRA_X86_64_V3_BUILDS)
#include <immintrin.h>
#define ZEMRA_NEWLINE_AVX2 1
#endif

namespace zemra {

// Finding and counting the bytes that end lines, the work done once per line of every file.
// Lines of log files are short, so a call of memchr per line costs more than the search
// itself; these look at 64 bytes at a time instead.

// Bit i is set when p[i] is BYTE, for the 64 bytes at p.
template <char BYTE>
inline uint64_t byte_mask_64(const char* p) {
#ifdef ZEMRA_NEWLINE_SSE2
  const __m128i wanted = _mm_set1_epi8(BYTE);
  auto bits = [&](int offset) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    return static_cast<uint64_t>(
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))));
  };
  return bits(0) | bits(16) << 16 | bits(32) << 32 | bits(48) << 48;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(p[i] == BYTE) << i;
  return mask;
#endif
}

#ifdef ZEMRA_NEWLINE_AVX2
// The same in two 32-byte compares, for a loop built for x86-64-v3 processors.
template <char BYTE>
ZEMRA_X86_64_V3_TARGET inline uint64_t byte_mask_64_avx2(const char* p) {
  const __m256i wanted = _mm256_set1_epi8(BYTE);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint32_t low_bits =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
  const uint32_t high_bits =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
  return low_bits | uint64_t{high_bits} << 32;
}
#endif

// A byte other than BYTE, to pad a short block with.
template <char BYTE>
constexpr char NOT_BYTE = static_cast<char>(BYTE ^ 1);

// The same for the `size` bytes at p, fewer than 64; nothing past them is read, and the
// rest of the block is padded with a byte that is not BYTE.
template <char BYTE>
inline uint64_t byte_mask_short(const char* p, size_t size) {
  char block[64];
  std::memset(block, NOT_BYTE<BYTE>, sizeof block);
  if (size != 0) std::memcpy(block, p, size);
  return byte_mask_64<BYTE>(block);
}

// The number of BYTE bytes among the `size` bytes at `data`. Four independent counters
// take 64 bytes a step, so the count keeps up with the memory it reads.
template <char BYTE>
inline uint64_t count_bytes(const char* data, size_t size) {
  uint64_t count = 0;
  size_t i = 0;
#ifdef ZEMRA_NEWLINE_SSE2
  const __m128i wanted = _mm_set1_epi8(BYTE);
  const __m128i zero = _mm_setzero_si128();
  while (size - i >= 64) {
    // Each byte of a counter counts up to 255 of them; they are added up before one can
    // overflow.
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    size_t rounds = std::min<size_t>((size - i) / 64, 255);
    for (size_t r = 0; r < rounds; ++r, i += 64) {
      const __m128i* p = reinterpret_cast<const __m128i*>(data + i);
      s0 = _mm_sub_epi8(s0, _mm_cmpeq_epi8(_mm_loadu_si128(p), wanted));
      s1 = _mm_sub_epi8(s1, _mm_cmpeq_epi8(_mm_loadu_si128(p + 1), wanted));
      s2 = _mm_sub_epi8(s2, _mm_cmpeq_epi8(_mm_loadu_si128(p + 2), wanted));
      s3 = _mm_sub_epi8(s3, _mm_cmpeq_epi8(_mm_loadu_si128(p + 3), wanted));
    }
    // Each 64-bit half of a sum of absolute differences is at most 8 * 255, so the four
    // added up fit 32 bits.
    __m128i halves = _mm_add_epi64(_mm_add_epi64(_mm_sad_epu8(s0, zero), _mm_sad_epu8(s1, zero)),
                                   _mm_add_epi64(_mm_sad_epu8(s2, zero), _mm_sad_epu8(s3, zero)));
    count += static_cast<uint64_t>(_mm_cvtsi128_si32(halves)) +
             static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
  }
#endif
  for (; i < size; ++i) count += data[i] == BYTE;
  return count;
}

// The place of the lowest bit set in `mask`, which is not 0. On 32-bit processors the
// 64-bit count is a call into the compiler's library; two 32-bit ones are single
// instructions.
inline unsigned lowest_mark(uint64_t mask) {
#if UINTPTR_MAX == 0xFFFFFFFFu
  const auto low = static_cast<uint32_t>(mask);
  return low != 0 ? static_cast<unsigned>(std::countr_zero(low))
                  : 32 + static_cast<unsigned>(std::countr_zero(static_cast<uint32_t>(mask >> 32)));
#else
  return static_cast<unsigned>(std::countr_zero(mask));
#endif
}

// Hands out the positions of a buffer that `MASK_64` marks, one by one, in order: the
// marks of the current 64 bytes are kept as bits, so each line costs a few instructions.
// MASK_64 marks the 64 bytes at p; MASK_SHORT the fewer than 64 at the end, reading
// nothing past them.
template <uint64_t (*MASK_64)(const char*), uint64_t (*MASK_SHORT)(const char*, size_t)>
class MarkFinder {
 public:
  // Starts at `from` over the bytes up to `end`.
  void reset(const char* from, const char* end) {
    block_ = from;
    end_ = end;
    mask_ = load(block_);
  }

  // The next marked position, or nullptr when none is left before the end.
  const char* next() {
    while (mask_ == 0) {
      if (end_ - block_ <= 64) return nullptr;
      block_ += 64;
      mask_ = load(block_);
    }
    const char* found = block_ + lowest_mark(mask_);
    mask_ &= mask_ - 1;
    return found;
  }

 private:
  uint64_t load(const char* p) const {
    size_t left = static_cast<size_t>(end_ - p);
    return left >= 64 ? MASK_64(p) : MASK_SHORT(p, left);
  }

  const char* block_ = nullptr;
  const char* end_ = nullptr;
  uint64_t mask_ = 0;
};

// Hands out the BYTE bytes of a buffer one by one, in order.
template <char BYTE>
using ByteFinder = MarkFinder<byte_mask_64<BYTE>, byte_mask_short<BYTE>>;

}  // namespace zemra

#endif  // ZEMRA_PASS_NEWLINE_SCAN_H_

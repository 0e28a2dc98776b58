// Packing the kept bytes of 64: the bytes a mask marks gathered to the front, in order, by
// byte shuffles, 16 bytes at a time. Built where the loops for x86-64-v3 processors are
// (ZEMRA_NEWLINE_AVX2), and to be called only where the processor has those instructions
// (has_x86_64_v3()).

#ifndef ZEMRA_PASS_KEPT_PACK_H_
#define ZEMRA_PASS_KEPT_PACK_H_

#include <bit>
#include <cstdint>
#include <cstring>

#include "pass/newline_scan.h"

#ifdef ZEMRA_NEWLINE_AVX2
namespace zemra {

// For each mask of 8 bytes, the shuffle that gathers the marked ones to the front, in
// order: byte j of entry m is the place of the (j + 1)th mark of m, the rest 0x80 (which
// shuffles in a zero).
struct PackTable {
  alignas(64) uint64_t entries[256];
  constexpr PackTable() : entries() {
    for (unsigned mask = 0; mask < 256; ++mask) {
      uint64_t entry = ~uint64_t{0} / 0xFF * 0x80;
      for (unsigned bit = 0, j = 0; bit < 8; ++bit) {
        if ((mask >> bit & 1) == 0) continue;
        entry &= ~(uint64_t{0xFF} << 8 * j);
        entry |= uint64_t{bit} << 8 * j++;
      }
      entries[mask] = entry;
    }
  }
};
inline constexpr PackTable PACK_TABLE;

// Writes at `to` the bytes of the 64 at `from` whose bits are set in `kept` (bit i for
// from[i]), in order, and returns the end of them. Reads the 64 bytes and no more; writes
// up to 64 bytes at `to`, those after the kept ones left as they come. Each 16 bytes take
// one shuffle that gathers the kept bytes of either half to its front, stored as two
// pieces of 8 bytes, the second where the first one's kept bytes end (a bit extract per 8
// bytes took a third longer here).
ZEMRA_X86_64_V3_TARGET inline char* pack_kept(const char* from, uint64_t kept, char* to) {
  const __m128i high_half = _mm_set_epi64x(0x0808080808080808, 0);
  for (int i = 0; i < 64; i += 16) {
    const unsigned low = static_cast<unsigned>(kept >> i & 0xFF);
    const unsigned high = static_cast<unsigned>(kept >> (i + 8) & 0xFF);
    const __m128i shuffle =
        _mm_add_epi8(_mm_set_epi64x(static_cast<int64_t>(PACK_TABLE.entries[high]),
                                    static_cast<int64_t>(PACK_TABLE.entries[low])),
                     high_half);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i packed = _mm_shuffle_epi8(bytes, shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), packed);
    to += std::popcount(low);
    const uint64_t high_bytes = static_cast<uint64_t>(_mm_extract_epi64(packed, 1));
    std::memcpy(to, &high_bytes, sizeof high_bytes);  // unaligned, as the store of `low`
    to += std::popcount(high);
  }
  return to;
}

}  // namespace zemra
#endif

#endif  // ZEMRA_PASS_KEPT_PACK_H_

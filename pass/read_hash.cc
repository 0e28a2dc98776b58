#include "pass/read_hash.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "pass/newline_scan.h"

namespace zemra {

namespace {

constexpr uint64_t MULTIPLIER_A = 0x9E3779B97F4A7C15u;
constexpr uint64_t MULTIPLIER_B = 0xC2B2AE3D27D4EB4Fu;
constexpr uint32_t STIR_MULTIPLIER = 0x9E3779B1u;  // odd: the stir loses nothing
constexpr size_t LANES = 8;
constexpr size_t KEYS = ReadHash::STRIPES_PER_BLOCK + LANES - 1;

// Words with no pattern of their own, one for each lane of each stripe of a block (stripe s
// takes them from s on), so that stripes that trade places within a block give other
// products; the lanes are stirred between blocks, so the blocks' order counts too.
constexpr std::array<uint64_t, KEYS + LANES> make_keys() {
  std::array<uint64_t, KEYS + LANES> keys{};
  uint64_t state = 0x243F6A8885A308D3u;
  for (uint64_t& key : keys) {
    state += MULTIPLIER_A;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    key = z ^ (z >> 31);
  }
  return keys;
}
constexpr std::array<uint64_t, KEYS + LANES> KEY_WORDS = make_keys();
const uint64_t* const STIR_KEYS = KEY_WORDS.data() + KEYS;

uint64_t rotate(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

uint64_t avalanche(uint64_t value) {
  value ^= value >> 33;
  value *= MULTIPLIER_B;
  value ^= value >> 29;
  value *= MULTIPLIER_A;
  return value ^ (value >> 32);
}

// Each lane adds its neighbour's word, so that no word is lost even where a product is 0,
// and the product of its own word's halves, each word first mixed with its key; the stir
// spreads each lane's high bits into its low ones and multiplies. Both forms give the
// same values.
#ifdef ZEMRA_NEWLINE_SSE2
void take_stripe(__m128i* lanes, const char* bytes, const uint64_t* keys) {
  for (size_t i = 0; i < LANES / 2; ++i) {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes) + i);
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 2 * i));
    const __m128i mixed = _mm_xor_si128(data, key);
    const __m128i product = _mm_mul_epu32(mixed, _mm_shuffle_epi32(mixed, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128i neighbour = _mm_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
    lanes[i] = _mm_add_epi64(lanes[i], _mm_add_epi64(product, neighbour));
  }
}

void stir(__m128i* lanes) {
  const __m128i multiplier = _mm_set1_epi32(static_cast<int>(STIR_MULTIPLIER));
  for (size_t i = 0; i < LANES / 2; ++i) {
    __m128i lane = _mm_xor_si128(lanes[i], _mm_srli_epi64(lanes[i], 47));
    lane = _mm_xor_si128(lane, _mm_loadu_si128(reinterpret_cast<const __m128i*>(STIR_KEYS) + i));
    const __m128i low = _mm_mul_epu32(lane, multiplier);
    const __m128i high = _mm_mul_epu32(_mm_srli_epi64(lane, 32), multiplier);
    lanes[i] = _mm_add_epi64(low, _mm_slli_epi64(high, 32));
  }
}
#else
void take_stripe(uint64_t* lanes, const char* bytes, const uint64_t* keys) {
  uint64_t words[LANES];
  std::memcpy(words, bytes, sizeof words);
  for (size_t j = 0; j < LANES; ++j) {
    const uint64_t mixed = words[j] ^ keys[j];
    lanes[j] += words[j ^ 1] + (mixed & 0xFFFFFFFFu) * (mixed >> 32);
  }
}

void stir(uint64_t* lanes) {
  for (size_t j = 0; j < LANES; ++j) {
    lanes[j] = ((lanes[j] ^ (lanes[j] >> 47)) ^ STIR_KEYS[j]) * STIR_MULTIPLIER;
  }
}
#endif

// Takes `count` stripes at `bytes` into `lanes`, the first being stripe `stripe` of the stream.
void take_stripes(uint64_t* lanes, uint64_t stripe, const char* bytes, size_t count) {
#ifdef ZEMRA_NEWLINE_SSE2
  __m128i held[LANES / 2];
  for (size_t i = 0; i < LANES / 2; ++i)
    held[i] = _mm_loadu_si128(reinterpret_cast<__m128i*>(lanes) + i);
#else
  uint64_t* held = lanes;
#endif
  for (size_t n = 0; n < count; ++n, ++stripe, bytes += ReadHash::STRIPE) {
    const size_t in_block = static_cast<size_t>(stripe % ReadHash::STRIPES_PER_BLOCK);
    take_stripe(held, bytes, KEY_WORDS.data() + in_block);
    if (in_block == ReadHash::STRIPES_PER_BLOCK - 1) stir(held);
  }
#ifdef ZEMRA_NEWLINE_SSE2
  for (size_t i = 0; i < LANES / 2; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes) + i, held[i]);
#endif
}

}  // namespace

void ReadHash::take_stripes(const char* bytes, size_t count) {
  zemra::take_stripes(lanes_, stripes_, bytes, count);
  stripes_ += count;
}

void ReadHash::add(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  if (carried_size_ != 0) {
    size_t take = std::min(bytes.size(), STRIPE - carried_size_);
    std::memcpy(carried_ + carried_size_, bytes.data(), take);
    carried_size_ += take;
    bytes.remove_prefix(take);
    if (carried_size_ < STRIPE) return;
    take_stripes(carried_, 1);
    carried_size_ = 0;
  }
  take_stripes(bytes.data(), bytes.size() / STRIPE);
  carried_size_ = bytes.size() % STRIPE;
  std::memcpy(carried_, bytes.data() + bytes.size() - carried_size_, carried_size_);
}

uint64_t ReadHash::value() const {
  uint64_t lanes[LANES];
  std::memcpy(lanes, lanes_, sizeof lanes);
  // The bytes that fill no stripe, zero-padded; the size tells them from real zeros.
  char tail[STRIPE] = {};
  std::memcpy(tail, carried_, carried_size_);
  zemra::take_stripes(lanes, stripes_, tail, 1);
  uint64_t value = size_ * MULTIPLIER_A;
  for (size_t j = 0; j < LANES; ++j) {
    value = avalanche(value ^ rotate(lanes[j], static_cast<int>(7 * j + 1)));
  }
  return value;
}

}  // namespace zemra

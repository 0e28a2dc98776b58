#include "pass/read_hash.h"

#include <algorithm>
#include <cstring>

namespace zemra {

namespace {

constexpr uint64_t MULTIPLIER_A = 0x9E3779B97F4A7C15u;
constexpr uint64_t MULTIPLIER_B = 0xC2B2AE3D27D4EB4Fu;

uint64_t rotate(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

uint64_t word_at(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Each word moves its lane by a multiply, so that a byte's place counts as well as its
// value; the four lanes are independent, so their multiplies overlap.
uint64_t mix_word(uint64_t lane, uint64_t word) {
  return rotate(lane + word * MULTIPLIER_B, 31) * MULTIPLIER_A;
}

uint64_t avalanche(uint64_t value) {
  value ^= value >> 33;
  value *= MULTIPLIER_B;
  value ^= value >> 29;
  value *= MULTIPLIER_A;
  return value ^ (value >> 32);
}

}  // namespace

void ReadHash::take_stripe(const char* bytes) {
  for (int lane = 0; lane < 4; ++lane) {
    lanes_[lane] = mix_word(lanes_[lane], word_at(bytes + 8 * lane));
  }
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
    take_stripe(carried_);
    carried_size_ = 0;
  }
  const char* at = bytes.data();
  const char* end = at + bytes.size() / STRIPE * STRIPE;
  for (; at != end; at += STRIPE) take_stripe(at);
  carried_size_ = bytes.size() % STRIPE;
  std::memcpy(carried_, end, carried_size_);
}

uint64_t ReadHash::value() const {
  uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
  // The bytes that fill no stripe, zero-padded; the size tells them from real zeros.
  char tail[STRIPE] = {};
  std::memcpy(tail, carried_, carried_size_);
  for (int lane = 0; lane < 4; ++lane)
    lanes[lane] = mix_word(lanes[lane], word_at(tail + 8 * lane));
  uint64_t value = size_ * MULTIPLIER_A;
  for (int lane = 0; lane < 4; ++lane) value = avalanche(value ^ rotate(lanes[lane], 7 * lane + 1));
  return value;
}

}  // namespace zemra

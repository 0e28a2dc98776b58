// A streaming digest of the bytes a pass read, to tell later whether the input still holds them.

#ifndef ZEMRA_PASS_READ_HASH_H_
#define ZEMRA_PASS_READ_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zemra {

// A 64-bit digest of a stream of bytes, fed in pieces of any size: the same bytes give the
// same value however they were cut. It tells whether an input still holds the bytes a pass
// read, against accidental change, not against someone who sets out to forge it (who could
// write the file itself anyway). Every byte read is fed to it, so it is built for speed on
// 32-bit processors too: its multiplies are of 32 bits by 32, two at a time with SSE2.
class ReadHash {
 public:
  // Adds the next bytes of the stream.
  void add(std::string_view bytes);
  // The digest of all the bytes added so far.
  uint64_t value() const;
  // How many bytes were added.
  uint64_t size() const { return size_; }

  static constexpr size_t STRIPE = 64;             // eight lanes of 8 bytes
  static constexpr size_t STRIPES_PER_BLOCK = 16;  // then the lanes are stirred

 private:
  void take_stripes(const char* bytes, size_t count);

  uint64_t lanes_[8] = {};
  char carried_[STRIPE] = {};
  size_t carried_size_ = 0;
  uint64_t stripes_ = 0;
  uint64_t size_ = 0;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_READ_HASH_H_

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
// write the file itself anyway).
class ReadHash {
 public:
  // Adds the next bytes of the stream.
  void add(std::string_view bytes);
  // The digest of all the bytes added so far.
  uint64_t value() const;
  // How many bytes were added.
  uint64_t size() const { return size_; }

 private:
  static constexpr size_t STRIPE = 32;  // four lanes of 8 bytes
  void take_stripe(const char* bytes);

  uint64_t lanes_[4] = {0x243F6A8885A308D3u, 0x13198A2E03707344u, 0xA4093822299F31D0u,
                        0x082EFA98EC4E6C89u};
  char carried_[STRIPE] = {};
  size_t carried_size_ = 0;
  uint64_t size_ = 0;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_READ_HASH_H_

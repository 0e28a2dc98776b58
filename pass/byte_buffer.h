// Buffers for file data: an owned, aligned block of bytes and where in it a given file offset goes.

#ifndef ZEMRA_PASS_BYTE_BUFFER_H_
#define ZEMRA_PASS_BYTE_BUFFER_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace zemra {

// Where in a buffer to put bytes that come from or go to `file_offset` of a file: the
// returned gap (less than COPY_ALIGNMENT) after `at` gives an address that matches the
// offset modulo COPY_ALIGNMENT. The kernel's copy between the page cache and a user
// buffer runs two to four times slower on some CPUs (AMD Zen) when the two addresses
// differ by a few bytes past a multiple of the page size.
constexpr size_t COPY_ALIGNMENT = 64;
inline size_t copy_gap(const char* at, uint64_t file_offset) {
  return static_cast<size_t>((file_offset - reinterpret_cast<uintptr_t>(at)) % COPY_ALIGNMENT);
}

// A block of bytes that grows in place. Growth keeps the contents and, for large blocks,
// lets the allocator move pages instead of copying them; nothing is zero-filled.
class ByteBuffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(data_.get(), size_); }

  // Makes room for at least `capacity` bytes. False when memory ran out (contents kept).
  bool reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    void* grown = std::realloc(data_.get(), capacity);
    if (grown == nullptr) return false;
    (void)data_.release();
    data_.reset(static_cast<char*>(grown));
    capacity_ = capacity;
    return true;
  }

  // Replaces the contents with a copy of `bytes`. False when memory ran out.
  bool assign(std::string_view bytes) {
    if (!reserve(bytes.size())) return false;
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    size_ = bytes.size();
    return true;
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_BYTE_BUFFER_H_

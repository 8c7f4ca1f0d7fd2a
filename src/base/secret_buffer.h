// Bytes of a secret (a key, a password, a token) that are wiped when released. Move-only; a
// secret is never copied by accident. Growth reallocates through a wiping allocator, so no stale
// copy is left behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// Overwrites memory in a way the compiler may not elide.
void Cleanse(void* data, size_t size);
// Wipes a std::string's bytes and empties it (for secrets that had to pass through one).
void CleanseString(std::string& s);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT: allocator conversion
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    Cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t size) : bytes_(size) {}
  explicit SecretBuffer(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBuffer(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the bytes of a string and wipes the string.
  static SecretBuffer Take(std::string& s);

  SecretBuffer(SecretBuffer&&) noexcept = default;
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    Clear();
    bytes_ = std::move(o.bytes_);
    return *this;
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { Clear(); }

  // An explicit copy, for the rare owner that must keep its own.
  SecretBuffer Clone() const { return SecretBuffer(span()); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  // Bytes allocated; all of them are wiped when the allocation is released.
  size_t capacity() const { return bytes_.capacity(); }
  bool empty() const { return bytes_.empty(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  // A view of the bytes as text; valid until the buffer changes.
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  void Append(std::span<const uint8_t> more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
  }
  void Append(std::string_view more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void Resize(size_t size) { bytes_.resize(size); }
  // Makes room for `size` bytes in all, so that appending up to it moves nothing.
  void Reserve(size_t size) { bytes_.reserve(size); }
  // Wipes and empties the buffer.
  void Clear();

  bool operator==(const SecretBuffer& o) const;  // constant time for equal sizes

 private:
  std::vector<uint8_t, WipingAllocator<uint8_t>> bytes_;
};

}  // namespace corvane::base

// A growing UTF-16 text on the C heap for the statement rewrites: every
// growth is checked for overflow, and a failed allocation leaves the buffer
// marked failed (later appends do nothing), so the caller tests once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mapper {

class UnitBuffer {
 public:
  UnitBuffer() = default;
  ~UnitBuffer() { std::free(data_); }
  UnitBuffer(const UnitBuffer&) = delete;
  UnitBuffer& operator=(const UnitBuffer&) = delete;

  void append(const std::uint16_t* text, std::size_t n) {
    if (!reserve(n)) return;
    if (n) std::memcpy(data_ + size_, text, n * sizeof(std::uint16_t));
    size_ += n;
    data_[size_] = 0;
  }
  void append(const char* ascii) {
    std::size_t n = std::strlen(ascii);
    if (!reserve(n)) return;
    for (std::size_t i = 0; i < n; ++i) data_[size_ + i] = static_cast<unsigned char>(ascii[i]);
    size_ += n;
    data_[size_] = 0;
  }
  void append(std::uint16_t c) { append(&c, 1); }
  void appendNumber(unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    append(text);
  }
  // The text with every apostrophe doubled.
  void appendQuoted(const std::uint16_t* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      append(text[i]);
      if (text[i] == '\'') append(text[i]);
    }
  }

  bool failed() const { return failed_; }
  std::size_t size() const { return size_; }
  const std::uint16_t* data() const { return data_; }
  // Hands the terminated text over (malloc'd); null after a failure.
  std::uint16_t* release(std::size_t* length) {
    if (failed_ || !reserve(0)) return nullptr;
    std::uint16_t* out = data_;
    if (length) *length = size_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  bool reserve(std::size_t n) {
    if (failed_) return false;
    // Room for n more units and the terminator.
    if (n > SIZE_MAX / sizeof(std::uint16_t) - size_ - 1) return fail();
    std::size_t need = size_ + n + 1;
    if (need <= capacity_) return true;
    std::size_t grow = capacity_ < 64 ? 64 : capacity_;
    std::size_t next = capacity_ > SIZE_MAX / sizeof(std::uint16_t) - grow ? need : capacity_ + grow;
    if (next < need) next = need;
    auto* p = static_cast<std::uint16_t*>(std::realloc(data_, next * sizeof(std::uint16_t)));
    if (!p) return fail();
    data_ = p;
    capacity_ = next;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  std::uint16_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace mapper

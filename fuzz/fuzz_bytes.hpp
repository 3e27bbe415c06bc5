// The fuzzer's input, read a byte at a time; zeros once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>

class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

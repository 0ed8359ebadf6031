// Owners of secret material that overwrite it with zeros before their memory is given back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dovra::sync_proto {

void wipe(std::span<std::uint8_t> bytes);
// Zeroes the whole allocation of `text` (the spare capacity behind the text first, then the text) and
// leaves it empty; the allocation itself is kept.
void wipe(std::string& text);

// Fixed-size secret bytes: wiped on destruction and after being moved from.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> from) { std::copy(from.begin(), from.end(), bytes_.begin()); }
  SecretArray(const SecretArray& other) = default;
  SecretArray& operator=(const SecretArray& other) = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    bytes_ = other.bytes_;
    wipe(other.bytes_);
    return *this;
  }
  ~SecretArray() { wipe(bytes_); }

  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A text that holds a secret (a password, a one-time code). Its whole allocation, the spare capacity
// behind the text first and then the text, is zeroed when it is wiped or destroyed.
class SecretString {
 public:
  SecretString() = default;
  // Takes the text over; whatever a short text leaves behind in the moved-from string is wiped there.
  explicit SecretString(std::string&& text) : text_(std::move(text)) { sync_proto::wipe(text); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  // Zeroes every byte of the allocation and leaves the text empty; the allocation itself is kept until
  // destruction, so a caller can check that nothing of the secret is left in it.
  void wipe();

  std::string_view view() const { return text_; }
  std::size_t capacity() const { return text_.capacity(); }
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  std::string text_;
};

}  // namespace dovra::sync_proto

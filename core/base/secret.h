#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace core {

// Bytes that must not outlive their use: passwords, key text, raw keys.
// A vector rather than std::string, so no small-string copy escapes the wipe;
// the buffer never grows after construction, so it is never reallocated.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(std::string_view text);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

  private:
    void wipe();
    std::vector<unsigned char> bytes_;
};

}  // namespace core

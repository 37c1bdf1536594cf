#pragma once

// Reads typed values off a fuzzer's byte string, so that a target can build structured input (counts,
// numbers, texts) from any bytes. Once the bytes run out every read gives zero or empty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace varnik::test {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, std::size_t size)
        : data_(data)
        , size_(size)
    {
    }

    bool empty() const { return size_ == 0; }

    template <typename T> T Take()
    {
        T value{};
        const std::size_t n = sizeof(T) < size_ ? sizeof(T) : size_;
        std::memcpy(&value, data_, n);
        data_ += n;
        size_ -= n;
        return value;
    }

    // A count from 0 to `max`.
    std::size_t Count(std::size_t max) { return max == 0 ? 0 : Take<uint16_t>() % (max + 1); }

    // A text of up to 255 bytes, any bytes included.
    std::string Text()
    {
        const std::size_t length = std::min<std::size_t>(Take<uint8_t>(), size_);
        std::string text(reinterpret_cast<const char*>(data_), length);
        data_ += length;
        size_ -= length;
        return text;
    }

    template <typename T> std::vector<T> Values(std::size_t max_count)
    {
        std::vector<T> values(Count(max_count));
        for (T& value : values) {
            value = Take<T>();
        }
        return values;
    }

    std::vector<std::string> Texts(std::size_t max_count)
    {
        std::vector<std::string> texts(Count(max_count));
        for (std::string& text : texts) {
            text = Text();
        }
        return texts;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
};

} // namespace varnik::test

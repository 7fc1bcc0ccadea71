// A whole file mapped read-only into memory, for the decoders that read from a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace image {

class MappedFile {
public:
    // Maps `path`; nothing when it cannot be opened, is not a regular file or is empty.
    static std::optional<MappedFile> open(const std::string& path);
    MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile();
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    MappedFile(const std::uint8_t* d, std::size_t n) : data_(d), size_(n) {}
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace image

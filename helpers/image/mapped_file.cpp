/*
 * Maps a whole regular file read-only and ties the mapping to an object that unmaps it when
 * destroyed, so a span from bytes() is valid only while that object lives.
 */
#include "mapped_file.h"

#include "common/image_header.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace image {

std::optional<MappedFile> MappedFile::open(const std::string& path) {
    auto opened = common::open_regular(path);
    if (!opened) return std::nullopt;
    const int fd = *opened;
    struct stat st {};
    // mmap rejects a length of zero, so an empty file stops here.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return std::nullopt;
    return MappedFile(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(st.st_size));
}

MappedFile::~MappedFile() {
    // A moved-from object holds null, so the mapping is released once.
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace image

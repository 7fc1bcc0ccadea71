// The undo records this run handed to the page: the change each write_marks and
// trash_photos reply carries the record of. The page keeps the records and sends them
// back unchanged to undo the change; a record that comes back is acted on only when
// it is one of these, so a caller cannot make up a "record" that rewrites, deletes or
// moves a file this program never changed, and only once, so an old record cannot undo
// a later change. Records are known by a keyed digest (a random key of this run) of
// their JSON text; they live until they are used or the program ends.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace lib {

// The file a change left behind, known by its device and inode: the one an undo must
// find again.
struct FileId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};

class Receipts {
public:
    Receipts();
    Receipts(const Receipts&) = delete;
    Receipts& operator=(const Receipts&) = delete;

    // Keeps a record of `kind` ("marks", "trash") as it goes to the page, with the file
    // it left behind when that matters to its undo.
    void keep(std::string_view kind, const json::Value& record, std::optional<FileId> file = std::nullopt);
    // Takes out a record of `kind` kept with exactly this content, so that it serves once
    // (keep it again when its undo failed): what keep was given with it, or nothing when
    // no such record is kept.
    std::optional<std::optional<FileId>> take(std::string_view kind, const json::Value& record);

    // The most records kept; the oldest go first beyond it.
    static constexpr size_t kMaxRecords = 1 << 18;

private:
    using Digest = std::pair<uint64_t, uint64_t>;
    struct Kept {
        uint64_t number;  // when it was kept: its place in `order_`
        std::optional<FileId> file;
    };
    Digest digest(std::string_view kind, const json::Value& record) const;

    uint64_t key_[4] = {};
    std::mutex mutex_;
    uint64_t next_ = 0;
    std::map<Digest, Kept> kept_;
    std::deque<std::pair<Digest, uint64_t>> order_;
};

}  // namespace lib

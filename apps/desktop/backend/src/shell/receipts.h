// The undo records this run handed to the page: the change each write_marks and
// trash_photos reply carries the record of. The page keeps the records and sends them
// back unchanged to undo the change; a record that comes back is acted on only when
// it is one of these, so a caller cannot make up a "record" that rewrites, deletes or
// moves a file this program never changed. Records are known by a keyed digest (a
// random key of this run) of their JSON text; they live until the program ends.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace lib {

class Receipts {
public:
    Receipts();
    Receipts(const Receipts&) = delete;
    Receipts& operator=(const Receipts&) = delete;

    // Keeps a record of `kind` ("marks", "trash") as it goes to the page.
    void keep(std::string_view kind, const json::Value& record);
    // True when a record of `kind` with exactly this content was kept.
    bool holds(std::string_view kind, const json::Value& record) const;
    // Drops a record whose change has been undone.
    void forget(std::string_view kind, const json::Value& record);

    // The most records kept; the oldest go first beyond it.
    static constexpr size_t kMaxRecords = 1 << 18;

private:
    using Digest = std::pair<uint64_t, uint64_t>;
    Digest digest(std::string_view kind, const json::Value& record) const;

    uint64_t key_[4] = {};
    mutable std::mutex mutex_;
    std::set<Digest> kept_;
    std::deque<Digest> order_;
};

}  // namespace lib

#include "shell/receipts.h"

#include <chrono>
#include <string>

#include "base/random.h"
#include "base/siphash.h"

namespace lib {

Receipts::Receipts() {
    if (!sysrandom::fill(key_, sizeof key_)) {
        // No entropy to be had: a key from the clock still differs from run to run.
        const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (uint64_t& k : key_) k ^= now * 0x9E3779B97F4A7C15ull + reinterpret_cast<uintptr_t>(this);
    }
}

Receipts::Digest Receipts::digest(std::string_view kind, const json::Value& record) const {
    const std::string text = json::to_string(record);
    siphash::Hasher a(key_[0], key_[1]), b(key_[2], key_[3]);
    for (siphash::Hasher* h : {&a, &b}) {
        h->write_u64(kind.size());
        h->write(kind);
        h->write(text);
    }
    return {a.finish(), b.finish()};
}

void Receipts::keep(std::string_view kind, const json::Value& record, std::optional<FileId> file) {
    const Digest d = digest(kind, record);
    std::lock_guard lock(mutex_);
    const uint64_t number = next_++;
    kept_.insert_or_assign(d, Kept{number, file});
    order_.emplace_back(d, number);
    while (order_.size() > kMaxRecords) {
        // A record taken out or kept again since is no longer known by that place.
        auto it = kept_.find(order_.front().first);
        if (it != kept_.end() && it->second.number == order_.front().second) kept_.erase(it);
        order_.pop_front();
    }
}

std::optional<std::optional<FileId>> Receipts::take(std::string_view kind, const json::Value& record) {
    const Digest d = digest(kind, record);
    std::lock_guard lock(mutex_);
    auto it = kept_.find(d);
    if (it == kept_.end()) return std::nullopt;
    std::optional<FileId> file = it->second.file;
    kept_.erase(it);
    return file;
}

}  // namespace lib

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

void Receipts::keep(std::string_view kind, const json::Value& record) {
    const Digest d = digest(kind, record);
    std::lock_guard lock(mutex_);
    if (!kept_.insert(d).second) return;
    order_.push_back(d);
    while (order_.size() > kMaxRecords) {
        kept_.erase(order_.front());
        order_.pop_front();
    }
}

bool Receipts::holds(std::string_view kind, const json::Value& record) const {
    const Digest d = digest(kind, record);
    std::lock_guard lock(mutex_);
    return kept_.contains(d);
}

void Receipts::forget(std::string_view kind, const json::Value& record) {
    const Digest d = digest(kind, record);
    std::lock_guard lock(mutex_);
    // Its place in the order stays until the oldest are trimmed; erasing it there again is harmless.
    kept_.erase(d);
}

}  // namespace lib

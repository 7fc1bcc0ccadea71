// The sleep guard: while a KeepAwake lives, the system does not fall asleep when idle
// (the display may still dim and sleep). It holds one idle and sleep inhibitor of the
// login manager (logind's Inhibit over the system D-Bus), whose reason text shows in the
// system's power tools. Without a bus or a login manager the guard holds nothing and the
// work runs unprotected; that is logged once per process.
#pragma once

#include <string_view>

namespace power {

// Reason texts of the callers.
inline constexpr std::string_view kScanReason = "Zephlin: analysing photos";
inline constexpr std::string_view kLearnReason = "Zephlin: learning from a folder";

// One held inhibitor (or nothing); released exactly once, when the guard dies.
class KeepAwake {
public:
    KeepAwake() = default;
    explicit KeepAwake(int inhibitor_fd) : fd_(inhibitor_fd) {}
    ~KeepAwake();
    KeepAwake(KeepAwake&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    KeepAwake& operator=(KeepAwake&& other) noexcept;
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // True while the guard holds an inhibitor.
    bool active() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Begins the inhibitor with this reason (a reason holding a NUL character becomes the
// empty text); never fails: a guard holding nothing is a valid result.
KeepAwake keep_awake(std::string_view reason);

}  // namespace power

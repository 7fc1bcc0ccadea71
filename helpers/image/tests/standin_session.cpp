/*
 * Puts libjpeg-turbo behind the session interface of the hardware JPEG path, with failures on
 * demand. standin_mode turns a word into a mode, standin_factory builds a factory that carries it,
 * and the factory hands the mode and the shared counters to each session it makes. Creation
 * failures are answered by the factory and decode failures by the session, so a caller meets each
 * at the step it belongs to.
 */
#include "standin_session.h"

#include <turbojpeg.h>

#include <cstring>

namespace zltest {

namespace {

class Session : public image::DecodeSession {
public:
    Session(int w, int h, StandinMode mode, std::shared_ptr<StandinCounts> counts)
        : w_(w), h_(h), mode_(mode), counts_(std::move(counts)), tj_(tjInitDecompress()) {}
    // The session owns the handle, which is null if tjInitDecompress failed; decode checks for
    // that as well.
    ~Session() override {
        if (tj_) tjDestroy(tj_);
    }
    std::expected<image::Pixels, image::SessionError> decode(std::span<const std::uint8_t> file) override {
        // Counted before the mode is looked at, so failed decodes count too, whereas `created`
        // counts only creations that get past the failure modes.
        if (counts_) ++counts_->decoded;
        if (mode_ == StandinMode::decode_fails) return std::unexpected(image::SessionError::failed);
        if (mode_ == StandinMode::decode_invalid) return std::unexpected(image::SessionError::invalid_session);
        int w = 0, h = 0, sub = 0, space = 0;
        // A session is bound to the size it was created for, so a JPEG of any other size fails
        // before a buffer is made.
        if (!tj_ || tjDecompressHeader3(tj_, file.data(), file.size(), &w, &h, &sub, &space) != 0 || w != w_ ||
            h != h_)
            return std::unexpected(image::SessionError::failed);
        image::Pixels px{w, h, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
        // The 0 after the width is the pitch and means tightly packed rows of w × 4 bytes, which
        // is how the buffer was sized.
        if (tjDecompress2(tj_, file.data(), file.size(), px.data.data(), w, 0, h, TJPF_BGRA, 0) != 0)
            return std::unexpected(image::SessionError::failed);
        return px;
    }

private:
    int w_, h_;
    StandinMode mode_;
    std::shared_ptr<StandinCounts> counts_;
    tjhandle tj_;
};

class Factory : public image::SessionFactory {
public:
    Factory(StandinMode mode, std::shared_ptr<StandinCounts> counts) : mode_(mode), counts_(std::move(counts)) {}
    std::expected<std::unique_ptr<image::DecodeSession>, image::SessionError> create(int w, int h) override {
        if (mode_ == StandinMode::create_fails) return std::unexpected(image::SessionError::failed);
        if (mode_ == StandinMode::create_unusable) return std::unexpected(image::SessionError::unusable);
        if (counts_) ++counts_->created;
        return std::make_unique<Session>(w, h, mode_, counts_);
    }

private:
    StandinMode mode_;
    std::shared_ptr<StandinCounts> counts_;
};

}  // namespace

StandinMode standin_mode(const char* text) {
    if (!text) return StandinMode::works;
    if (std::strcmp(text, "create") == 0) return StandinMode::create_fails;
    if (std::strcmp(text, "unusable") == 0) return StandinMode::create_unusable;
    if (std::strcmp(text, "decode") == 0) return StandinMode::decode_fails;
    if (std::strcmp(text, "invalid") == 0) return StandinMode::decode_invalid;
    return StandinMode::works;
}

std::unique_ptr<image::SessionFactory> standin_factory(StandinMode mode, std::shared_ptr<StandinCounts> counts) {
    return std::make_unique<Factory>(mode, std::move(counts));
}

}  // namespace zltest

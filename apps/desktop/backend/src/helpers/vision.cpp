/*
 * Talks to helper child processes that analyse pictures, one JSON line per request and one per
 * answer. A launcher starts a pool with one slot per running child; each request takes a turn
 * number, picks a slot from it, gets a live child there (started afresh if need be) and has that
 * child do the exchange. Answers come back through the line parser, which matches them to requests
 * by id. The turn counter and the restart counter are atomics shared by all slots, while each
 * slot's child pointer is guarded by that slot's own mutex. Failures end as an empty optional or a
 * null pointer.
 */
#include "helpers/vision.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/fsys.h"
#include "base/text.h"
#include "helpers/client_text.h"
#include "json/json.h"
#include "shell/resources.h"

namespace vision {

namespace {

constexpr size_t kReaderBuffer = 8192;

Result<std::vector<float>> read_floats(json::Reader& r) {
    std::vector<float> out;
    TRY(r.begin_array());
    while (TRY(r.next_element())) out.push_back(TRY(r.read_f32()));
    return out;
}

// A list of lists of exactly N numbers each.
template <size_t N>
Result<std::vector<std::array<float, N>>> read_rows(json::Reader& r) {
    std::vector<std::array<float, N>> out;
    TRY(r.begin_array());
    while (TRY(r.next_element())) {
        std::array<float, N> row{};
        size_t n = 0;
        TRY(r.begin_array());
        while (TRY(r.next_element())) {
            // Tested before the write, so a surplus number never lands past the array: with N = 4
            // a fifth number fails here. A row of three leaves n at 3 and fails below, so no row
            // is ever padded with zeros.
            if (n == N) return fail("row too long");
            row[n++] = TRY(r.read_f32());
        }
        if (n != N) return fail("row too short");
        out.push_back(row);
    }
    return out;
}

// One image's result: present only for "ok": true.
Result<std::optional<engine::VisionResult>> read_reply(json::Reader& r) {
    std::optional<bool> ok, utility;
    std::optional<float> aesthetic;
    std::optional<std::vector<float>> faces, eyes;
    std::optional<std::vector<std::array<float, 4>>> eye_boxes;
    std::optional<std::vector<std::array<float, 14>>> face_marks;
    // One flag per known member, by fixed index. A new member needs its own index and a larger
    // array.
    bool seen[7] = {};
    TRY(r.begin_object());
    std::string_view key;
    while (TRY(r.next_member(key))) {
        if (key == "ok") {
            if (seen[0]) return fail("duplicate member");
            seen[0] = true;
            ok = TRY(r.read_bool());
        } else if (key == "aesthetic") {
            TRY(lib::read_member(r, aesthetic, seen[1], [&] { return r.read_f32(); }));
        } else if (key == "utility") {
            TRY(lib::read_member(r, utility, seen[2], [&] { return r.read_bool(); }));
        } else if (key == "faces") {
            TRY(lib::read_member(r, faces, seen[3], [&] { return read_floats(r); }));
        } else if (key == "eyes") {
            TRY(lib::read_member(r, eyes, seen[4], [&] { return read_floats(r); }));
        } else if (key == "eyeBoxes") {
            TRY(lib::read_member(r, eye_boxes, seen[5], [&] { return read_rows<4>(r); }));
        } else if (key == "faceMarks") {
            TRY(lib::read_member(r, face_marks, seen[6], [&] { return read_rows<14>(r); }));
        } else {
            TRY(r.skip());
        }
    }
    // Checked only after the whole object is read, because members may come in any order. A
    // malformed list therefore fails the line even beside "ok": false.
    if (!ok) return fail("missing ok");
    if (!*ok) return std::optional<engine::VisionResult>();
    engine::VisionResult v;
    v.aesthetic = aesthetic;  // this platform's helper has no aesthetics score: absent is a valid answer
    // Only the aesthetic score keeps the difference between absent and present; a missing utility
    // becomes false and a missing list becomes empty.
    v.utility = utility.value_or(false);
    v.faces = std::move(faces).value_or(std::vector<float>{});
    v.eyes = std::move(eyes).value_or(std::vector<float>{});
    v.eye_boxes = std::move(eye_boxes).value_or(std::vector<std::array<float, 4>>{});
    v.face_marks = std::move(face_marks).value_or(std::vector<std::array<float, 14>>{});
    v.eyes_final = false;
    return std::optional<engine::VisionResult>(std::move(v));
}

struct Envelope {
    uint64_t id = 0;
    VisionMessage results;
};

// Fails as a whole or not at all: one bad element in "results" discards the entire line. Both
// members are optionals while reading, so an id of 0 or an empty list counts as present, and only
// a member that never appeared is an error.
Result<Envelope> parse_envelope(std::string_view line) {
    json::Reader r(line, json::Positions::hidden);
    std::optional<uint64_t> id;
    std::optional<VisionMessage> results;
    bool seen_id = false, seen_results = false;
    TRY(r.begin_object());
    std::string_view key;
    while (TRY(r.next_member(key))) {
        if (key == "id") {
            if (seen_id) return fail("duplicate member");
            seen_id = true;
            id = TRY(r.read_unsigned(UINT64_MAX, "u64"));
        } else if (key == "results") {
            if (seen_results) return fail("duplicate member");
            seen_results = true;
            VisionMessage list;
            TRY(r.begin_array());
            while (TRY(r.next_element())) list.push_back(TRY(read_reply(r)));
            results = std::move(list);
        } else {
            TRY(r.skip());
        }
    }
    TRY(r.finish());
    if (!id) return fail("missing id");
    if (!results) return fail("missing results");
    return Envelope{*id, std::move(*results)};
}

// The first image's result of an answer, when there is one.
std::optional<engine::VisionResult> first_of(std::optional<VisionMessage> answer) {
    // Three kinds of emptiness collapse into one here: no answer at all, an answer with an empty
    // list, and a first image that failed.
    if (!answer || answer->empty() || !answer->front()) return std::nullopt;
    return std::move(answer->front());
}

}  // namespace

unsigned vision_procs() {
    const char* v = std::getenv("ZL_VISION_PROCS");
    if (!v) return 1;
    const auto n = lib::parse_count(v);
    return n && *n > 0 ? *n : 1;
}

// Used both for the first start and for restarts, so a replacement child gets the same arguments
// as the one it replaces. With par 4 and cpu_only the arguments are "--par", "4", "--cpu".
std::shared_ptr<VisionProcess> spawn_helper(const std::string& program, unsigned par, engine::Compute compute) {
    lib::HelperSpec spec;
    spec.program = program;
    spec.args = {"--par", std::to_string(par)};
    if (compute == engine::Compute::cpu_only) spec.args.push_back("--cpu");
    spec.trace_variable = "ZL_VISION_TRACE";
    spec.buffer_size = kReaderBuffer;
    return VisionProcess::spawn(spec, reply_reader);
}

std::string path_request_line(uint64_t id, std::string_view path) {
    std::string line = "{\"id\":";
    json::write_u64(line, id);
    line += ",\"path\":";
    // The path goes through the JSON string writer instead of being appended, since a raw quote or
    // line feed in a file name would end the string or the request line early.
    json::write_string(line, text::lossy_utf8(path));
    line += "}\n";
    return line;
}

// Sizes only; the pixels follow separately in the same order. Id 7 with pictures of 640x480 and
// 32x16 gives {"id":7,"imgs":[[640,480],[32,16]]}.
std::string pixels_request_line(uint64_t id, const std::vector<const engine::RgbImage*>& images) {
    std::string line = "{\"id\":";
    json::write_u64(line, id);
    line += ",\"imgs\":[";
    for (size_t i = 0; i < images.size(); ++i) {
        if (i) line += ',';
        line += '[';
        json::write_u64(line, images[i]->width);
        line += ',';
        json::write_u64(line, images[i]->height);
        line += ']';
    }
    line += "]}\n";
    return line;
}

lib::AnswerRead<VisionMessage> reply_reader(std::string_view line, lib::ReplyStream&, const lib::NoteLookup&) {
    using Read = lib::AnswerRead<VisionMessage>;
    // The line feed has to go first, since a carriage return is only at the end once it is
    // removed.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto envelope = parse_envelope(line);
    // An unreadable line carries no payload, so the stream stays in step: skip it.
    if (!envelope) return Read::skipped();
    return Read::answer(envelope->id, std::move(envelope->results));
}

VisionClientPool::VisionClientPool(std::string program, engine::Compute compute, unsigned par,
                                   std::vector<std::shared_ptr<VisionProcess>> children, VisionLimits limits)
    : program_(std::move(program)), compute_(compute), par_(std::max(par, 1u)), limits_(limits) {
    // Slots are held by pointer because a mutex cannot be moved when the vector grows. The vector
    // is filled only here and never resized afterwards, which is why other methods may walk it
    // without a lock for the whole pool.
    for (auto& c : children) {
        auto slot = std::make_unique<Slot>();
        slot->child = std::move(c);
        slots_.push_back(std::move(slot));
    }
}

std::shared_ptr<VisionProcess> VisionClientPool::usable_child(Slot& slot) {
    // Held across the restart, so two requests meeting the same dead child cannot both replace it.
    // The caller gets its own shared pointer and does the exchange after the lock is released, so
    // requests do not queue on the slot.
    std::lock_guard lock(slot.mutex);
    if (slot.child && !slot.child->dead()) return slot.child;
    // Every visit to a dead or empty slot spends one attempt, also once the budget is gone.
    const unsigned attempt = respawns_.fetch_add(1);
    // Attempts 0 to 7 may start a child; from the ninth on the slot is emptied. The count covers
    // the whole pool, so one slot that keeps dying uses up the restarts of the others, and a
    // failed start costs an attempt too.
    if (attempt < RESPAWN_BUDGET) {
        slot.child = spawn_helper(program_, par_, compute_);
        return slot.child;
    }
    slot.child.reset();
    return nullptr;
}

std::optional<VisionMessage> VisionClientPool::request(const Request& request) {
    const size_t n = slots_.size();
    if (n == 0) return std::nullopt;
    // Measured with the largest id, 20 digits, so the result holds whatever id the exchange
    // assigns. Testing before a slot is chosen means an overlong path costs neither a turn nor a
    // restart attempt.
    if (request.images.empty() && !lib::fits_helper_line(path_request_line(UINT64_MAX, request.path).size()))
        return std::nullopt;
    const size_t start = static_cast<size_t>(next_.fetch_add(1) % n);
    std::shared_ptr<VisionProcess> child;
    // Goes round once from the starting slot and stops at the first usable child. With 3 slots and
    // a start of 2 the order is 2, 0, 1.
    for (size_t k = 0; k < n && !child; ++k) child = usable_child(*slots_[(start + k) % n]);
    if (!child) return std::nullopt;
    // Captures the request by reference, so the writer must not outlive this call. For pictures
    // the size line goes first and the raw bytes follow with nothing between them; the first
    // failed write stops the rest.
    const lib::RequestWriter write = [&request](uint64_t id, lib::RequestSink& out) {
        if (request.images.empty()) return out.write(path_request_line(id, request.path));
        if (!out.write(pixels_request_line(id, request.images))) return false;
        for (const engine::RgbImage* img : request.images)
            if (!out.write(std::span<const uint8_t>(img->pixels))) return false;
        return true;
    };
    return child->call(write, limits_.request);
}

std::optional<engine::VisionResult> VisionClientPool::analyze_path(const std::string& path) {
    return first_of(request(Request{path, {}}));
}

std::optional<engine::VisionResult> VisionClientPool::analyze_image(const engine::RgbImage& image) {
    // Widened before multiplying: 70,000 x 70,000 is 4.9 billion, which does not fit in 32 bits.
    const uint64_t count = uint64_t{image.width} * image.height;
    if (count == 0) return std::nullopt;
    // A wrong byte count would put the helper's reading out of step with the request, and
    // an oversized picture makes it end itself: neither is sent.
    if (count > MAX_REQUEST_PIXELS || image.pixels.size() != count * 3) return std::nullopt;
    return first_of(request(Request{{}, {&image}}));
}

std::vector<pid_t> VisionClientPool::slot_pids() {
    std::vector<pid_t> out;
    for (auto& slot : slots_) {
        // Each slot is locked in turn, so the list is not a snapshot of one moment, and it waits
        // for a slot that is just restarting its child.
        std::lock_guard lock(slot->mutex);
        out.push_back(slot->child ? slot->child->pid() : -1);
    }
    return out;
}

VisionClientLauncher::VisionClientLauncher(std::filesystem::path program, VisionLimits limits)
    : program_(std::move(program)), limits_(limits) {}

std::unique_ptr<VisionClientPool> VisionClientLauncher::start_pool(unsigned workers, engine::Compute compute) {
    const unsigned procs = vision_procs();
    if (program_.empty() || !fsys::stat(program_.string())) return nullptr;
    // Divides by the number of children asked for, not the number that start. 8 workers over 3
    // children give 2 each, and that stays 2 if only two of them come up; 2 workers over 3 are
    // raised from 0 to 1.
    const unsigned par = std::max(workers / procs, 1u);
    std::vector<std::shared_ptr<VisionProcess>> children;
    for (unsigned i = 0; i < procs; ++i)
        if (auto child = spawn_helper(program_.string(), par, compute)) children.push_back(std::move(child));
    if (children.empty()) return nullptr;
    return std::make_unique<VisionClientPool>(program_.string(), compute, par, std::move(children), limits_);
}

std::unique_ptr<engine::VisionPool> VisionClientLauncher::start(const std::filesystem::path&, unsigned workers,
                                                                engine::Compute compute) {
    return start_pool(workers, compute);
}

std::unique_ptr<VisionClientLauncher> make_vision_launcher(const std::optional<std::filesystem::path>& resource_dir,
                                                           VisionLimits limits) {
    std::filesystem::path program;
    // Left empty without a resource folder, which start_pool tests for before it looks at the
    // disk.
    if (resource_dir) program = *resource_dir / "bin" / "zl-vision";
    return std::make_unique<VisionClientLauncher>(std::move(program), limits);
}

bool register_vision_launcher(VisionLimits limits) {
    return engine::VISION_LAUNCHER.set(make_vision_launcher(lib::resource_dir(), limits));
}

}  // namespace vision

// Pack downloads that survive slow, flaky and partly blocked networks: a source race,
// ranged resume, retries with back-off and source switching, and a digest check
// before a file takes its final name.
#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "json/value.h"
#include "models/modelfiles.h"
#include "models/modelpacks.h"
#include "models/safetensors.h"
#include "net/fetch.h"

namespace modelpacks {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Pieces shorter than this are gathered in memory before they reach the file; a piece of this size
// or more goes straight to it.
constexpr size_t kWriteBuffer = 8 * 1024;
constexpr uint64_t kProgressBytes = 65'536;  // an attempt that added this much made progress

// One file still to download.
struct WorkItem {
    // Where the bytes collect until the file is complete and checked. It stays on disk after a
    // failed attempt, which is what lets a later one resume.
    fs::path part;
    std::string name;
    FileInfo info;
    // The part's length when the pack's download began. It is not updated afterwards, so progress
    // stays relative to what this run had to fetch.
    uint64_t start = 0;
    // The size less `start`: this file's share of the pack's total.
    uint64_t remaining = 0;
};

// The partial file's length, 0 when it is missing or longer than the file.
uint64_t part_length(const fs::path& part, uint64_t size) {
    auto st = fsys::stat(part.string());
    if (!st) return 0;
    // A part as long as the file is returned as it stands, and file() then skips the request. One
    // that is too long counts as 0, so the next attempt asks for the whole file and truncates it.
    auto length = static_cast<uint64_t>(st->st_size);
    return length > size ? 0 : length;
}

// A debug form of an optional header, as the retry log shows it.
std::string shown(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// Whole seconds as a plain number ("1"), shorter delays with their fraction ("0.25").
std::string seconds_text(Millis delay) {
    std::string text = std::to_string(delay.count() / 1000);
    if (auto ms = delay.count() % 1000) {
        // Adding 1000 and cutting the first digit keeps leading zeros: 50 ms gives "1050", then
        // "050", and "05" once trailing zeros go, so the text is "0.05". The fraction is not zero
        // here, so the trimming stops at a digit.
        std::string fraction = std::to_string(1000 + ms).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

// The partial file, written through a small buffer.
class PartWriter {
public:
    // With `append` the bytes already on disk stay; without it the file is emptied at once, so
    // call it only when the response is known to be wanted.
    fsys::IoResult<void> open(const fs::path& path, bool append) {
        auto fd = fsys::open(path.string(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
        if (!fd) return std::unexpected(fd.error());
        fd_ = std::move(*fd);
        return {};
    }
    fsys::IoResult<void> write(std::string_view data) {
        // What is buffered goes out before a piece that would not fit beside it, which keeps the
        // bytes in order. By the direct write below, the buffer is therefore empty.
        if (used_ + data.size() > kWriteBuffer) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        if (data.size() >= kWriteBuffer) return fsys::write_all(fd_, data);
        std::memcpy(buffer_ + used_, data.data(), data.size());
        used_ += data.size();
        return {};
    }
    fsys::IoResult<void> flush() {
        // Succeeds when nothing was opened or buffered, so each way out of an attempt may call it.
        // No destructor here does so: bytes not flushed are lost.
        if (!fd_ || used_ == 0) return {};
        // The count is cleared before the write, so a failed write is not repeated by a later
        // flush, which could put the same bytes in twice.
        size_t used = std::exchange(used_, 0);
        return fsys::write_all(fd_, std::string_view(buffer_, used));
    }

private:
    fsys::Fd fd_;
    char buffer_[kWriteBuffer];
    size_t used_ = 0;
};

// How an attempt ended.
struct Failure {
    // refused: this source says it has no such file, which another source may have.
    enum class Kind { retry, fatal, refused } kind = Kind::retry;
    // Fatal and refused texts that carry a "net:" or "verify:" prefix go to the caller as they
    // are; retry texts have none, and file() puts "net:" in front when it gives up.
    std::string text;
    bool stalled = false;  // a reason to try another source
};

// Fetches the files of one pack, one after another. For each item the caller runs file(), which
// loops over attempt() and ends with verify(), then moves the part to its place and calls
// finished(). Only finished() advances `done_`; the progress of a file under way is worked out by
// done_at() and never stored.
class Downloader {
public:
    // The id is copied, but the cancel flag, engine and options are kept as references and must
    // outlive this object.
    Downloader(std::string_view id, const std::atomic<bool>& cancel, const engine::Engine& engine,
               const DownloadOptions& options, uint64_t total)
        : id_(id), cancel_(cancel), engine_(engine), options_(options), total_(total) {}

    // On success the part is complete and its digest matches, but it still has its temporary name;
    // the rename is the caller's. The item must have a url, which is read here without a check.
    Result<void> file(const WorkItem& item);
    // Counts a finished file into the pack's progress and says so.
    void finished(const WorkItem& item) {
        // Adds what was left to fetch, not the full size, because the pack's total was summed from
        // the same `remaining` values.
        done_ += item.remaining;
        emit(item, done_, 0, "downloading", 0);
    }

private:
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }

    // The pack's done count with the current file standing at byte `b`.
    uint64_t done_at(const WorkItem& item, uint64_t b) const {
        // For a file of 1000 bytes with 400 on disk at the start, `remaining` is 600. At byte 700
        // the share is 300. If the part was dropped and the download stands at byte 200, below the
        // start, the share is scaled: 200 * 600 / 1000 = 120. The product is taken in 128 bits
        // because two large byte counts can overflow 64.
        uint64_t share;
        if (b >= item.start) {
            share = std::min(b - item.start, item.remaining);
        } else {
            share = item.info.size == 0
                        ? 0
                        : static_cast<uint64_t>(static_cast<unsigned __int128>(b) * item.remaining / item.info.size);
        }
        return done_ + share;
    }
    void emit(const WorkItem& item, uint64_t done, uint64_t speed, std::string_view stage, uint64_t retry) const {
        emit_progress(engine_, id_, item.name, done, total_, speed, stage, retry);
    }

    // Gives the same sources back with the first to answer in front, or in the order given when
    // none answers in time.
    std::vector<std::string> race(std::vector<std::string> sources) const;
    // Waits in slices; false when cancelled meanwhile.
    bool wait(Millis delay) const;
    // One request: nothing when the file is complete on disk, else how it failed.
    std::optional<Failure> attempt(const WorkItem& item, const std::string& source, uint64_t b);
    Result<void> verify(const WorkItem& item, const std::string& want);

    std::string id_;
    const std::atomic<bool>& cancel_;
    const engine::Engine& engine_;
    const DownloadOptions& options_;
    uint64_t total_;
    // Bytes fetched for files already finished in this run; bytes found on disk at the start are
    // not in it.
    uint64_t done_ = 0;
};

bool Downloader::wait(Millis delay) const {
    auto until = Clock::now() + delay;
    while (true) {
        // Asked before the clock, so a cancel is reported even when the delay has just run out.
        if (cancelled()) return false;
        auto now = Clock::now();
        if (now >= until) return true;
        // The last sleep is cut to the time left, so the wait does not run a whole slice over. A
        // cancel is noticed after about one slice at the latest.
        std::this_thread::sleep_for(std::min<Clock::duration>(options_.timing.slice, until - now));
    }
}

std::vector<std::string> Downloader::race(std::vector<std::string> sources) const {
    // Shared, because a detached probe may still hold its sender after this function has returned.
    // std::thread copies the arguments it is given, so such a probe does not depend on `sources`
    // either.
    auto channel = std::make_shared<fetch::ProbeChannel>();
    for (unsigned i = 0; i < sources.size(); ++i) {
        // Detached: a slow probe never holds the download; its late answer is dropped.
        std::thread(fetch::probe_source, sources[i], i, fetch::ProbeChannel::Sender(channel), options_.timing.probe)
            .detach();
    }
    auto deadline = Clock::now() + options_.timing.race_limit;
    std::optional<unsigned> winner;
    while (!winner && !cancelled()) {
        auto now = Clock::now();
        if (now >= deadline) break;
        auto slice = std::min<Clock::duration>(options_.timing.slice, deadline - now);
        // The cast to milliseconds rounds down: with 0.4 ms left it gives 0, and the loop would
        // spin until the deadline. The extra millisecond makes each turn a real wait.
        auto result = channel->receive(std::chrono::duration_cast<Millis>(slice) + Millis(1));
        // A failed probe does not end the race; the others still have until the deadline.
        if (result && !result->failed) winner = result->index;
        // Nothing came and the channel is closed, so no later answer can win and the rest of the
        // time limit need not be waited out.
        if (!result && !channel->open()) break;
    }
    if (!winner || *winner >= sources.size()) return sources;
    std::vector<std::string> ordered{sources[*winner]};
    // The others keep their order as fallbacks: A, B, C with C the winner becomes C, A, B.
    for (unsigned i = 0; i < sources.size(); ++i) {
        if (i != *winner) ordered.push_back(sources[i]);
    }
    applog::write("模型下载并发选源：" + fetch::host_or_address(ordered.front()) + " 最快响应");
    return ordered;
}

// The callbacks below do the work while fetch::perform runs. To end the request they set `failure`
// and return stop; a stop with no failure set means cancelled. The checks after perform() turn
// this into the result, and their order matters.
std::optional<Failure> Downloader::attempt(const WorkItem& item, const std::string& source, uint64_t b) {
    const auto& timing = options_.timing;
    const uint64_t size = item.info.size;
    const std::string part = item.part.string();
    fetch::Request request;
    // From byte 0 no range is asked for, so the answer is expected to be the whole file.
    if (b > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(b) + "-");

    std::optional<Failure> failure;
    PartWriter writer;
    bool writing = false;
    // The offset in the file up to which bytes were accepted, buffered ones included. It becomes
    // `b` when the server really resumes and stays 0 when it sends the file from the beginning.
    uint64_t position = 0;
    uint64_t speed = 0;
    Clock::time_point speed_start, stall_start, last_event;
    uint64_t speed_bytes = 0, stall_bytes = 0;
    // Disk errors are fatal: another source or another try would meet the same disk. The bytes
    // still missing go along for the error's text.
    auto io_failure = [&](const errors::IoError& error) {
        return Failure{Failure::Kind::fatal, errors::io_text(error, part, size - position)};
    };

    fetch::Receiver receiver;
    receiver.cancelled = [&] { return cancelled(); };
    receiver.head = [&](const fetch::Head& head) {
        if (cancelled()) return fetch::Flow::stop;
        long status = head.status;
        // The range was not accepted, so the part is dropped; the next attempt then finds length 0
        // and sends no Range header.
        if (status == 416) {
            (void)fsys::remove(part);
            failure = Failure{Failure::Kind::retry, "the server refused to resume; starting over"};
            return fetch::Flow::stop;
        }
        // Overload, time-outs and server errors may pass, so the part is kept and the request
        // tried again.
        if (status == 408 || status == 429 || status >= 500) {
            failure = Failure{Failure::Kind::retry, "the server answered HTTP " + std::to_string(status)};
            return fetch::Flow::stop;
        }
        if (status == 404 || status == 410) {
            failure = Failure{Failure::Kind::refused, "net:the server answered HTTP " + std::to_string(status)};
            return fetch::Flow::stop;
        }
        // Any other status outside 2xx, such as 403, ends the file without a retry or a change of
        // source.
        if (status < 200 || status >= 300) {
            failure = Failure{Failure::Kind::fatal, "net:the server answered HTTP " + std::to_string(status)};
            return fetch::Flow::stop;
        }
        // A block page or a login page can arrive with status 200. It is turned away before the
        // part is opened, so bytes from earlier attempts survive.
        if (head.media_type().find("html") != std::string::npos) {
            failure = Failure{Failure::Kind::retry, "the server returned an HTML page instead of the model file"};
            return fetch::Flow::stop;
        }
        // Stays false when a server ignores the range and answers 200 with the whole file: the
        // part is then truncated and `position` starts at 0. Appending that body would put the
        // file's beginning after byte `b`.
        bool append = false;
        if (b > 0 && status == 206) {
            auto header = head.header("Content-Range");
            auto range = header ? parse_content_range(*header) : std::nullopt;
            if (!range || range->first != b || (range->second && *range->second != size)) {
                (void)fsys::remove(part);
                failure = Failure{Failure::Kind::retry,
                                  "the server resumed at the wrong place (" + shown(header) + "); starting over"};
                return fetch::Flow::stop;
            }
            append = true;
            position = b;
        }
        if (auto opened = writer.open(item.part, append); !opened) {
            failure = io_failure(opened.error());
            return fetch::Flow::stop;
        }
        writing = true;
        speed_start = stall_start = last_event = Clock::now();
        emit(item, done_at(item, position), 0, "downloading", 0);
        return fetch::Flow::proceed;
    };
    receiver.body = [&](std::string_view piece) {
        if (cancelled()) return fetch::Flow::stop;
        // Checked before the write, so the part never grows past the listed size. A longer body is
        // not the listed file, so what was stored of it goes too.
        if (position + piece.size() > size) {
            (void)fsys::remove(part);
            failure = Failure{Failure::Kind::fatal, "verify:the server sent more than the file's size"};
            return fetch::Flow::stop;
        }
        if (auto written = writer.write(piece); !written) {
            failure = io_failure(written.error());
            return fetch::Flow::stop;
        }
        position += piece.size();
        auto now = Clock::now();
        speed_bytes += piece.size();
        double window = std::chrono::duration<double>(now - speed_start).count();
        // Below a quarter of a second a sample would be mostly noise. Later ones are blended three
        // to two with the old speed: 1000 and a sample of 2000 give (3000 + 4000) / 5 = 1400. The
        // window starts anew after a full second, so several samples may come from one window.
        if (window >= 0.25) {
            auto sample = static_cast<uint64_t>(static_cast<double>(speed_bytes) / window);
            speed = speed == 0 ? sample : (3 * speed + 2 * sample) / 5;
            if (window >= 1.0) {
                speed_start = now;
                speed_bytes = 0;
            }
        }
        // Limits how often listeners are told; pieces can arrive far faster than a display needs
        // them.
        if (now - last_event > timing.event_gap) {
            emit(item, done_at(item, position), speed, "downloading", 0);
            last_event = now;
        }
        stall_bytes += piece.size();
        // The average over each window is judged, so a short dip does no harm: 30000 bytes in 10
        // seconds count as 3000 B/s. This runs only when a piece arrives, so complete silence is
        // not noticed here.
        if (now - stall_start >= timing.stall_window) {
            double seconds = std::chrono::duration<double>(now - stall_start).count();
            auto rate = static_cast<uint64_t>(static_cast<double>(stall_bytes) / seconds);
            if (rate < timing.stall_rate) {
                (void)writer.flush();
                failure = Failure{Failure::Kind::retry, "download stalled (" + std::to_string(rate) + " B/s)", true};
                return fetch::Flow::stop;
            }
            stall_start = now;
            stall_bytes = 0;
        }
        return fetch::Flow::proceed;
    };

    fetch::Outcome outcome = fetch::perform(fetch::agent(source, timing.connect, timing.read), request, receiver);
    // Looked at first, because a stop asked for by a callback also shows in the outcome and would
    // otherwise be taken for a cancel.
    if (failure) {
        // Buffered bytes are saved for a retry, since file() measures progress and the resume
        // point by the part's length on disk. For a fatal failure they are let go.
        if (writing && failure->kind == Failure::Kind::retry) (void)writer.flush();
        return failure;
    }
    // Also flushes, so that a later download of the same pack can go on from here.
    if (cancelled() || (outcome.stopped && !failure)) {
        (void)writer.flush();
        return Failure{Failure::Kind::fatal, "cancelled"};
    }
    if (!outcome.head) return Failure{Failure::Kind::retry, outcome.error.value_or("no response")};
    if (outcome.error) {
        (void)writer.flush();
        return Failure{Failure::Kind::retry, "download interrupted: " + *outcome.error};
    }
    // Here a failed write counts, unlike in the flushes above, because success would otherwise be
    // reported for a part that lacks its last bytes.
    if (auto flushed = writer.flush(); !flushed) return io_failure(flushed.error());
    // The transfer can end without an error and still be short. The bytes are on disk, so the
    // retry asks for the rest.
    if (position != size) {
        return Failure{Failure::Kind::retry, "the connection closed after " + std::to_string(position) + " of " +
                                                 std::to_string(size) + " bytes"};
    }
    return std::nullopt;
}

Result<void> Downloader::verify(const WorkItem& item, const std::string& want) {
    emit(item, done_at(item, item.info.size), 0, "verifying", 0);
    auto digest = modelfiles::sha256_file(item.part);
    if (!digest) return fail("verify:" + digest.error());
    // The part is removed on a mismatch: it has its full length, so the next run would take it as
    // complete, skip the request and fail here again.
    if (*digest != want) {
        (void)fsys::remove(item.part.string());
        return fail("verify:the file did not match its checksum");
    }
    return {};
}

Result<void> Downloader::file(const WorkItem& item) {
    const auto& timing = options_.timing;
    const uint64_t size = item.info.size;
    // A file that could never be accepted is not fetched at all.
    const std::string want = TRY(expected_sha256(item.name, item.info));
    emit(item, done_, 0, "connecting", 0);
    std::vector<std::string> sources = download_sources(item.name, *item.info.url, options_.sources);
    // Raced once per file. With a single source there is nothing to choose.
    if (sources.size() >= 2 && !cancelled()) sources = race(std::move(sources));

    size_t i = 0;
    uint32_t attempts = 0;
    uint32_t in_a_row = 0;
    bool first = true;
    std::vector<bool> refused(sources.size(), false);
    // The source after `from` that has not refused the file; `from` itself when no other is left.
    auto next_after = [&](size_t from) {
        // Goes round the list from the next place: with three sources and `from` 2 it tries 0,
        // then 1.
        for (size_t k = 1; k < sources.size(); ++k) {
            size_t j = (from + k) % sources.size();
            if (!refused[j]) return j;
        }
        return from;
    };
    while (true) {
        // Measured anew each round, since the last attempt may have added to the part or removed
        // it.
        uint64_t b = part_length(item.part, size);
        if (first) emit(item, done_at(item, b), 0, "connecting", 0);
        first = false;
        if (cancelled()) return fail("cancelled");
        uint64_t mark = b;
        std::optional<Failure> failure;
        // A part of full length goes straight to the digest check. An empty file is still
        // requested, because length 0 is also what a missing part gives.
        if (!(size > 0 && b == size)) failure = attempt(item, sources[i], b);
        if (!failure) break;
        if (failure->kind == Failure::Kind::fatal) return fail(failure->text);
        // A refusal costs neither a retry nor a delay. Each one marks a source for good, so this
        // branch ends after at most one pass over the sources.
        if (failure->kind == Failure::Kind::refused) {
            refused[i] = true;
            size_t next = next_after(i);
            // next_after() gives back the source just marked when no other is left, so this is
            // true exactly when all have refused.
            if (refused[next]) return fail(failure->text);
            applog::write("模型下载源没有这个文件（" + fetch::host_or_address(sources[i]) + "，" +
                          failure->text.substr(4) + "），改用 " + fetch::host_or_address(sources[next]));
            i = next;
            continue;
        }

        // Retry policy.
        if (cancelled()) return fail("cancelled");
        // The part's length on disk decides whether the attempt got anywhere, whatever error ended
        // it. A part that was dropped counts as no progress.
        uint64_t p = part_length(item.part, size);
        Millis delay;
        bool next_source = false;
        if (p >= mark + kProgressBytes) {
            if (attempts >= timing.max_retries) return fail("net:" + failure->text);
            // Progress clears the row of fruitless attempts but not the overall count, so a
            // connection that keeps breaking still ends at `max_retries`.
            in_a_row = 0;
            ++attempts;
            delay = timing.backoff_unit;
            // A source that delivered is kept, along with its resume point, unless it was too
            // slow.
            next_source = failure->stalled && sources.size() >= 2;
        } else {
            // Without progress the waits are one, two and four back-off units; a fourth such
            // failure in a row gives up, or an earlier one when `max_retries` is used up.
            if (in_a_row > 2 || attempts >= timing.max_retries) return fail("net:" + failure->text);
            delay = timing.backoff_unit * (1u << in_a_row);
            ++in_a_row;
            ++attempts;
            next_source = sources.size() >= 2;
        }
        if (next_source) i = next_after(i);
        std::string shown_delay = seconds_text(delay);
        applog::write("模型下载出错，" + shown_delay + " 秒后第 " + std::to_string(attempts) + " 次重试（目标 " +
                      fetch::host_or_address(sources[i]) + "）：" + failure->text);
        emit(item, done_at(item, p), 0, "retrying", attempts);
        if (!wait(delay)) return fail("cancelled");
    }
    TRY(verify(item, want));
    return {};
}

}  // namespace

// The order given here is the order of use when the race has no winner. An address outside the
// race prefix has itself as its one source. With hub prefix "H/" and mirror base "M/", "H/a/b"
// also yields "M/a/b".
std::vector<std::string> download_sources(std::string_view name, std::string_view url, const DownloadSources& sources) {
    if (!url.starts_with(sources.race_prefix)) return {std::string(url)};
    std::vector<std::string> out;
    if (!sources.repository_base.empty()) out.push_back(sources.repository_base + std::string(name));
    out.push_back(std::string(url));
    if (!sources.hub_prefix.empty() && url.starts_with(sources.hub_prefix)) {
        out.push_back(sources.mirror_base + std::string(url.substr(sources.hub_prefix.size())));
    }
    return out;
}

std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parse_content_range(std::string_view value) {
    // The whole text must be one number that fits 64 bits, so "12x", "-5" and an overflow are all
    // rejected. std::from_chars takes no plus sign, hence the separate step, which is used for the
    // total alone.
    auto number = [](std::string_view text, bool plus) -> std::optional<uint64_t> {
        if (plus && text.starts_with('+')) text.remove_prefix(1);
        if (text.empty()) return std::nullopt;
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return n;
    };
    if (!value.starts_with("bytes")) return std::nullopt;
    value.remove_prefix(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    size_t slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view range = value.substr(0, slash);
    std::string_view total_text = value.substr(slash + 1);
    size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::optional<uint64_t> total;
    if (total_text != "*") {
        total = number(total_text, true);
        if (!total) return std::nullopt;
    }
    auto first = number(range.substr(0, dash), false);
    if (!first) return std::nullopt;
    return std::pair{*first, total};
}

// `done` and `total` are bytes of the whole pack, not of the named file, and `speed` is bytes per
// second. `retry` is 0 unless the stage is "retrying".
void emit_progress(const engine::Engine& engine, std::string_view pack, std::string_view file, uint64_t done,
                   uint64_t total, uint64_t speed, std::string_view stage, uint64_t retry) {
    if (!engine.events) return;
    auto n = [](uint64_t v) { return json::Value(static_cast<unsigned long long>(v)); };
    json::Object payload;
    payload.set("pack", json::Value(std::string(pack)));
    payload.set("file", json::Value(std::string(file)));
    payload.set("done", n(done));
    payload.set("total", n(total));
    payload.set("speed", n(speed));
    payload.set("stage", json::Value(std::string(stage)));
    payload.set("retry", n(retry));
    engine.events("model-progress", json::Value(std::move(payload)));
}

// Sizes up all files first, so that the space check and the total cover the whole pack, then
// fetches them in order. The first failure ends the run; files already moved into place stay, and
// so do parts that can be resumed.
Result<void> download_files(const fs::path& packs, std::string_view id,
                            const std::vector<std::pair<std::string, FileInfo>>& files, const std::atomic<bool>& cancel,
                            const engine::Engine& engine, const DownloadOptions& options) {
    if (files.empty()) return {};
    std::vector<WorkItem> items;
    uint64_t total = 0;
    for (const auto& [name, info] : files) {
        WorkItem item{part_path(packs, name, info), name, info, 0, 0};
        remove_part_files(packs, name, item.part);
        item.start = part_length(item.part, info.size);
        item.remaining = info.size - item.start;
        total += item.remaining;
        items.push_back(std::move(item));
    }
    auto free = options.free_space ? options.free_space(packs.string()) : errors::free_space(packs.string());
    if (free) {
        // A tenth is added as a margin and rounded up: 1005 bytes to fetch need 1106 free. Bytes
        // already in parts are not counted, since they take up their space now. When the free
        // space is unknown the check is left out.
        auto needed = static_cast<uint64_t>(std::ceil(static_cast<double>(total) * 1.1));
        if (*free < needed) return fail("space:" + std::to_string(needed) + ":" + std::to_string(*free));
    }
    Downloader downloader(id, cancel, engine, options, total);
    for (const auto& item : items) {
        if (!item.info.url) return fail(errors::with_context(item.name, item.name + " has no download address"));
        // Some files are fetched only as the source of another one. The file to be made is looked
        // up before the download, so a missing entry costs no traffic.
        auto derived = derived_from(item.name);
        std::optional<FileInfo> made;
        if (derived) {
            const auto& m = manifest();
            auto it = m.find(derived->file);
            if (it == m.end()) return fail(std::string(derived->file) + " is not in the model list");
            made = it->second;
        }
        if (auto done = downloader.file(item); !done) return fail(errors::with_context(item.name, done.error()));
        if (derived) {
            // The source has served its purpose once the file is made (or refused).
            auto out = derive_file(packs, item.part, *derived, *made);
            (void)fsys::remove(item.part.string());
            if (!out) return fail(errors::with_context(std::string(derived->file), out.error()));
        } else if (auto moved = fsys::rename(item.part.string(), (packs / item.name).string()); !moved) {
            // The rename is reported without the file name in front.
            return fail(errors::io_text(moved.error(), packs.string(), 0));
        }
        // Comes after the move, so a file is counted as done only once it is in place.
        downloader.finished(item);
    }
    return {};
}

// Takes the one tensor out of a safetensors file and stores its bare bytes, without the header, as
// the derived file. Name, type, shape and size must all match before anything is written. The
// source is only read here; removing it is the caller's part.
Result<void> derive_file(const fs::path& packs, const fs::path& source, const Derived& derived, const FileInfo& info) {
    // The source's own digest was checked; a digest of the made file is checked only where
    // a catalogue gives one.
    const std::optional<std::string> want =
        info.sha256.empty() ? std::nullopt : std::optional<std::string>(text::ascii_lower(info.sha256));
    // Four bytes for each 32-bit float: 1000 rows of 512 columns make 2,048,000 bytes.
    const uint64_t data_bytes = derived.rows * derived.cols * 4;
    auto st = fsys::stat(source.string());
    if (!st) return fail(errors::io_text(st.error(), source.string(), 0));
    const auto size = static_cast<uint64_t>(st->st_size);
    // Nothing longer than the one tensor and the largest header allowed is read at all.
    if (size > 8 + safetensors::kMaxHeader + data_bytes) {
        return fail("verify:" + std::string(derived.source) + " is longer than its one tensor can make it");
    }
    auto bytes = fsys::read_file(source.string());
    if (!bytes) return fail(errors::io_text(bytes.error(), source.string(), 0));
    auto refused = [&](const std::string& why) {
        return fail("verify:" + std::string(derived.source) + " is not the expected safetensors file: " + why);
    };
    auto length = safetensors::header_length(*bytes, bytes->size());
    if (!length) return refused(length.error());
    // The header's text follows the 8 bytes that hold its length, and the tensor data follows the
    // header.
    auto header = safetensors::read_header(std::string_view(*bytes).substr(8, *length), bytes->size());
    if (!header) return refused(header.error());
    const std::string expected = std::string(derived.tensor) + " F32 [" + std::to_string(derived.rows) + ", " +
                                 std::to_string(derived.cols) + "]";
    if (header->tensors.size() != 1) {
        return refused(std::to_string(header->tensors.size()) + " tensors where one, " + expected + ", was expected");
    }
    const auto& t = header->tensors.front();
    if (t.name != derived.tensor || t.dtype != "F32" || t.shape != std::vector<uint64_t>{derived.rows, derived.cols}) {
        std::string shape;
        for (uint64_t d : t.shape) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
        return refused(t.name + " " + t.dtype + " [" + shape + "] where " + expected + " was expected");
    }
    // The catalogue must agree with the shape, since the written file is exactly `data_bytes`
    // long.
    if (data_bytes != info.size) {
        return fail("verify:" + std::string(derived.file) + " is listed with " + std::to_string(info.size) +
                    " bytes, not the tensor's " + std::to_string(data_bytes));
    }
    // A view into `bytes`, not a copy, so `bytes` has to live until the write is over. The
    // tensor's offset counts from the start of the data section.
    const std::string_view data = std::string_view(*bytes).substr(header->data_start + t.begin, data_bytes);
    const fs::path part = part_path(packs, derived.file, info);
    remove_part_files(packs, derived.file, {});
    // Written under the part name first: the final name appears only after the digest check, so a
    // failure on the way cannot leave a bad file there.
    if (auto written = fsys::replace_file(part.string(), data); !written) {
        (void)fsys::remove(part.string());
        return fail(errors::io_text(written.error(), part.string(), data_bytes));
    }
    if (want) {
        auto digest = modelfiles::sha256_file(part);
        // A digest that could not be computed is treated like a wrong one: the part goes and the
        // call fails.
        if (!digest || *digest != *want) {
            (void)fsys::remove(part.string());
            return fail(digest ? std::string("verify:the file did not match its checksum") : "verify:" + digest.error());
        }
    }
    if (auto moved = fsys::rename(part.string(), (packs / derived.file).string()); !moved) {
        (void)fsys::remove(part.string());
        return fail(errors::io_text(moved.error(), packs.string(), 0));
    }
    return {};
}

// The checks run from cheap to costly, and the folder is not created for a pack that is unknown or
// unavailable. When no files are listed for the pack, the download returns success at once.
Result<void> download_pack(const fs::path& packs, std::string_view id, const std::atomic<bool>& cancel,
                           const engine::Engine& engine, const DownloadOptions& options) {
    auto pack = pack_by_name(id);
    if (!pack) return fail("unknown pack");
    // Nothing is fetched for a pack that could never be completed.
    if (auto why = pack_unavailable(packs, *pack)) return fail(unavailable_text(*why));
    if (auto made = fsys::make_dirs(packs.string(), 0777); !made) {
        return fail(errors::io_text(made.error(), packs.string(), 0));
    }
    auto files = TRY(pack_files(packs, *pack));
    return download_files(packs, id, files, cancel, engine, options);
}

}  // namespace modelpacks

// The one-shot commands "info", "render" and "crop", and the hardware benchmark "bench-hw".
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "colour.h"
#include "commands.h"
#include "common/args.h"
#include "common/messages.h"
#include "common/output.h"
#include "formats/jpeg_binding.h"
#include "gpu_shrink.h"
#include "hardware_jpeg.h"
#include "worker_pool.h"
#include "jpeg_frame.h"
#include "mapped_file.h"
#include "software_decode.h"

namespace image {

namespace {

int fail_with(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

// Whether image 0 holds HDR content: gain-map data, or (camera RAW excepted) an HDR-coded picture.
bool is_hdr(const ImageSource& src) {
    const auto& i = src.info();
    if (i.gain_map) return true;
    if (i.camera_raw) return false;
    return i.hdr_transfer;
}

// Tells apart a temporary file that could not be created from a failure in writing, closing or
// renaming it.
enum class WriteError { none, create, write };

// Writes the file beside its final name and renames it into place, so a failed write leaves no torn file.
WriteError write_replacing(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string tmp = path + ".zl-tmp-" + std::to_string(::getpid());
    // O_EXCL makes an existing file of that name an error instead of overwriting it, and the
    // process id in the name keeps concurrent processes apart.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return WriteError::create;
    bool ok = common::write_fd(fd, bytes.data(), bytes.size());
    // close stands left of && so that it runs even after a failed write; its own error counts too,
    // since some file systems report a write failure only then.
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return WriteError::write;
    }
    return WriteError::none;
}

}  // namespace

int command_info(const std::vector<std::string>& args) {
    const std::string& in = args[1];
    auto src = open_source(in);
    if (!src) return fail_with("cannot open " + in);
    const auto [w, h] = pixel_size(*src);
    const bool fast = args.size() > 2 && args[2] == "fast";
    // With "fast" the HDR column is false without a look at the content, so it says nothing about
    // the picture.
    const bool hdr = fast ? false : is_hdr(*src);
    std::printf("%s\n", common::info_row(w, h, hdr).c_str());
    return 0;
}

int command_render(const std::vector<std::string>& args) {
    constexpr const char* kUsage = "render needs <in> <out.jpg> <max>";
    if (args.size() < 4) return fail_with(kUsage);
    auto max = common::parse_int_arg(args[3]);
    if (!max) return fail_with(kUsage);
    const std::string &in = args[1], &out = args[2];
    auto src = open_source(in);
    if (!src) return fail_with("cannot open " + in);
    // HDR sources are written as their SDR picture: no gain-map JPEG writer is available here.
    std::vector<std::uint8_t> icc;
    // The profile collected in icc goes to encode_jpeg together with the pixels, which are decoded
    // as tagged.
    auto pic = decode_source(*src, *max, Colour::as_tagged, &icc);
    if (!pic) return fail_with("cannot decode " + in);
    auto jpeg = encode_jpeg(pic->rgb, 86, icc);
    if (!jpeg) return fail_with("cannot encode " + out);
    switch (write_replacing(out, *jpeg)) {
        case WriteError::none: return 0;
        default: return fail_with("cannot write " + out);
    }
}

// Cuts a region given as fractions of the picture, shrinks it to at most outW pixels wide and
// writes it as a JPEG, in Display P3 when the conversion works.
int command_crop(const std::vector<std::string>& args) {
    constexpr const char* kUsage = "crop needs <in> <out.jpg> <fx> <fy> <fw> <fh> <outW>";
    if (args.size() < 8) return fail_with(kUsage);
    double v[5];
    for (int i = 0; i < 5; ++i) {
        auto d = common::parse_double_arg(args[3 + i]);
        if (!d) return fail_with(kUsage);
        v[i] = *d;
    }
    const double fx = v[0], fy = v[1], fw = v[2], fh = v[3], out_w = v[4];
    const std::string &in = args[1], &out = args[2];
    auto src = open_source(in);
    if (!src) return fail_with("cannot decode " + in);
    const auto [uw, uh] = pixel_size(*src);
    std::vector<std::uint8_t> icc;
    // The limit is the picture's own longer side, so the region is cut from full-size pixels and
    // shrunk only afterwards.
    auto pic = decode_source(*src, std::max(uw, uh), Colour::as_tagged, &icc);
    if (!pic) return fail_with("cannot decode " + in);
    const double W = pic->rgb.w, H = pic->rgb.h;
    // The region in a bottom-left-origin frame, made integral and clipped to the picture.
    double x0 = std::floor(fx * W), y0 = std::floor((1 - fy - fh) * H);
    // Floor and ceil round outwards, so partly covered pixels are kept: with W = 1000, fx = 0.1004
    // and fw = 0.5 the columns run from 100 up to 601.
    double x1 = std::ceil(fx * W + fw * W), y1 = std::ceil((1 - fy - fh) * H + fh * H);
    x0 = std::max(x0, 0.0), y0 = std::max(y0, 0.0), x1 = std::min(x1, W), y1 = std::min(y1, H);
    // Written as negated comparisons so that a NaN also ends here, before the casts to int.
    if (!(x1 > x0) || !(y1 > y0)) return fail_with("empty region");
    const int rx = static_cast<int>(x0), rw = static_cast<int>(x1 - x0), rh = static_cast<int>(y1 - y0);
    // fy counts down from the top: with H = 800, fy = 0 and fh = 0.25, y0 is 600 and y1 is 800, so
    // the crop starts at top row 0.
    const int ry = static_cast<int>(H - y1);  // top row in the picture's top-left frame
    Pixels region{rw, rh, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(rw) * rh * 3)};
    for (int y = 0; y < rh; ++y)
        std::copy_n(pic->rgb.data.data() + ((static_cast<std::size_t>(ry + y) * pic->rgb.w) + rx) * 3,
                    static_cast<std::size_t>(rw) * 3, region.data.data() + static_cast<std::size_t>(y) * rw * 3);
    // The region is already copied, so the full-size buffer is dropped before resizing and
    // encoding need more memory. Nothing below may read pic->rgb.
    pic->rgb = Pixels{};
    // Never enlarges: a region 500 wide gets 0.4 for an outW of 200, but 1 for an outW of 800.
    const double s = std::min(out_w / rw, 1.0);
    // A zero, negative or NaN outW fails here.
    if (!(s > 0)) return fail_with("cannot encode");
    const int tw = std::max(static_cast<int>(std::round(rw * s)), 1);
    const int th = std::max(static_cast<int>(std::round(rh * s)), 1);
    Pixels scaled = resize_tent(region, tw, th);
    std::vector<std::uint8_t> p3 = display_p3_icc();
    // The P3 profile is kept only if the pixels were really converted, because tagging unconverted
    // pixels with it would shift their colours.
    if (p3.empty() || !convert_to_display_p3(scaled, icc)) p3.clear();  // device RGB without P3
    auto jpeg = encode_jpeg(scaled, 90, p3);
    if (!jpeg) return fail_with("cannot encode");
    if (write_replacing(out, *jpeg) != WriteError::none) return fail_with("cannot write " + out);
    return 0;
}

namespace {

// The monotonic clock is not set back or forward with the system time, so differences between two
// readings stay meaningful.
double wall_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Adds user and system time over all threads of the process, so timed runs under a background load
// include the CPU that the load burns.
double process_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// Background work for a timed run: `count` threads that each repeat `body` until stopped.
class Load {
public:
    // Each thread gets its own copy of `body`, but whatever the body captures by reference must
    // outlive this object. The threads also hold `this`, so the object must stay in place.
    Load(int count, std::function<void()> body) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, body] {
                while (!stop_.load()) body();
            });
    }
    ~Load() { stop(); }
    void stop() {
        // Each thread finishes its current call of the body before it sees the flag. A second
        // stop, such as the one from the destructor, finds nothing left to join.
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    // Declared before threads_, so the flag is initialised before the first thread reads it.
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

// Times hardware decoding of one JPEG alone, with shrinking, with pauses between frames and
// against three kinds of CPU load, printing averages per picture.
int command_bench_hw(const std::vector<std::string>& args) {
    if (args.size() < 2) return fail_with("bench-hw needs <jpeg>");
    const std::string& path = args[1];
    std::int64_t n = 20;
    if (args.size() >= 3)
        if (auto v = common::parse_int_arg(args[2])) n = *v;
    auto map = MappedFile::open(path);
    auto frame = map ? JPEGFrame::scan(map->bytes()) : std::nullopt;
    if (!frame) return fail_with("not a JPEG: " + path);
    std::printf("%dx%d, %zu MB, SOF%d, orientation %d, hardware friendly: %s\n", frame->width, frame->height,
                map->bytes().size() / 1'000'000, frame->sof - 0xC0, frame->orientation,
                frame->is_hardware_friendly() ? "true" : "false");
    std::fflush(stdout);
    HardwareJPEG hw;
    // This first decode checks that the hardware path works at all, and its cost stays out of the
    // timed runs.
    if (!hw.decode(path, *frame)) return fail_with("hardware decode failed (no hardware JPEG decoder here?)");
    auto shrinker = GPUShrinker::init();

    const int longest = std::max(frame->width, frame->height);
    // Brings the longer side down to 1024 without enlarging: 4000 × 3000 gives 0.256 and so 1024 ×
    // 768, while 800 × 600 keeps its size.
    const double s = static_cast<double>(std::min(longest, 1024)) / std::max(longest, 1);
    const int tw = std::max(static_cast<int>(std::lround(frame->width * s)), 1);
    const int th = std::max(static_cast<int>(std::lround(frame->height * s)), 1);
    auto decode = [&] { (void)hw.decode(path, *frame); };
    auto decode_and_shrink = [&] {
        if (auto px = hw.decode(path, *frame))
            (void)scale_pixels(*px, tw, th, frame->orientation, Scaler::gpu, shrinker.get());
    };
    auto timed = [&](const char* label, const std::function<void()>& iteration) {
        const double t0 = wall_ms(), c0 = process_cpu_ms();
        for (std::int64_t i = 0; i < n; ++i) iteration();
        // A count of zero or less runs no iterations; dividing by 1 then avoids a division by
        // zero.
        const double per = n > 0 ? static_cast<double>(n) : 1;
        std::printf("%s: %.1f ms/张（进程 CPU %.0f ms/张）\n", label, (wall_ms() - t0) / per,
                    (process_cpu_ms() - c0) / per);
        std::fflush(stdout);
    };
    auto pause = [](int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
    auto software = [&] { (void)software_decode(path, 1024, Colour::as_tagged); };

    timed("紧循环只解码（每次重读文件进常驻缓冲）", decode);
    timed("解码 + GPU 缩放 + 摆正", decode_and_shrink);
    // The sleep is part of the timed iteration, so at least 10 ms of the printed wall time is the
    // pause itself.
    timed("只解码，帧间停 10 ms", [&] { decode(), pause(10'000); });
    timed("只解码，帧间停 50 ms", [&] { decode(), pause(50'000); });
    {
        // Declared before the load, so it is destroyed only after the threads using it have been
        // joined at the end of the block.
        std::atomic<std::uint64_t> spin{0};
        Load busy(8, [&spin] {
            for (int i = 0; i < 100'000; ++i) spin.fetch_add(1, std::memory_order_relaxed);
        });
        timed("只解码，8 条线程占着 CPU", decode);
        timed("解码 + GPU 缩放，8 条线程占着 CPU", decode_and_shrink);
    }
    {
        // Leaving the block joins these threads, so this load does not overlap the pool test that
        // follows.
        Load decoders(8, software);
        timed("只解码，8 路软件解码同时进行（GCD）", decode);
    }
    {
        std::atomic<bool> stop{false};
        JobGroup running;
        WorkerPool pool(8, "bench.sw", Qos::user_initiated);
        for (int i = 0; i < 8; ++i) {
            // Entered before the submit, so wait cannot find the group empty while a job is still
            // queued.
            running.enter();
            pool.submit(
                [&] {
                    while (!stop.load()) software();
                    // Both callbacks leave the group, so the enter is balanced whichever of them
                    // runs.
                    running.leave();
                },
                [&] { running.leave(); });
        }
        timed("只解码，8 路软件解码同时进行（专用线程）", decode);
        // The jobs loop until this flag is set, so waiting first would never return.
        stop = true;
        running.wait();
    }
    return 0;
}

}  // namespace image

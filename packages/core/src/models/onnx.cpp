#include "models/onnx.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "base/applog.h"
#include "base/fsys.h"
#include "base/text.h"
#include "models/modelfiles.h"
#include "models/modelpacks.h"
#include "models/widen.h"

namespace onnx {

namespace {

struct Environment {
    bool verbose = false;
    std::optional<Ort::Env> env;
};

// Never destroyed: sessions held by statics may outlive everything else at exit.
Environment& state() {
    static Environment* e = new Environment;
    return *e;
}

std::once_flag& env_once() {
    static std::once_flag once;
    return once;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view level_name(OrtLoggingLevel severity) {
    switch (severity) {
        case ORT_LOGGING_LEVEL_WARNING:
            return "警告";
        case ORT_LOGGING_LEVEL_ERROR:
            return "错误";
        case ORT_LOGGING_LEVEL_FATAL:
            return "致命";
        default:
            return "信息";
    }
}

bool spin_requested() {
    const char* v = std::getenv("ZL_SPIN");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool exists_on_disk(const std::filesystem::path& p) { return fsys::stat(p.string()).has_value(); }

// ---------------------------------------------------------------------------
// External data. ONNX Runtime reads a tensor that names an external location from that
// path, relative to the model's folder or absolute, without keeping it inside the folder;
// so a model is walked for such tensors before it is handed over, in the protobuf wire
// form of the messages that can hold tensors.

enum class Message { model, graph, node, attribute, tensor, sparse, function, training };

// The message kind of a length-delimited field of `kind`, or nothing for data.
std::optional<Message> child(Message kind, uint64_t field) {
    switch (kind) {
        case Message::model:
            if (field == 7) return Message::graph;
            if (field == 20) return Message::training;
            if (field == 25) return Message::function;
            break;
        case Message::graph:
            if (field == 1) return Message::node;
            if (field == 5) return Message::tensor;
            if (field == 15) return Message::sparse;
            break;
        case Message::node:
            if (field == 5) return Message::attribute;
            break;
        case Message::attribute:
            if (field == 5 || field == 10) return Message::tensor;
            if (field == 6 || field == 11) return Message::graph;
            if (field == 22 || field == 23) return Message::sparse;
            break;
        case Message::sparse:
            if (field == 1 || field == 2) return Message::tensor;
            break;
        case Message::function:
            if (field == 7) return Message::node;
            if (field == 11) return Message::attribute;
            break;
        case Message::training:
            if (field == 1 || field == 2) return Message::graph;
            break;
        case Message::tensor:
            break;
    }
    return std::nullopt;
}

struct Field {
    uint64_t number = 0;
    uint64_t type = 0;
    uint64_t value = 0;      // a varint's value
    std::string_view bytes;  // a length-delimited field's bytes
};

bool read_varint(std::string_view& in, uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return false;
        auto b = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        value |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

bool read_field(std::string_view& in, Field& f) {
    uint64_t key = 0;
    if (!read_varint(in, key)) return false;
    f.number = key >> 3;
    f.type = key & 7;
    size_t skip = 0;
    switch (f.type) {
        case 0:
            return read_varint(in, f.value);
        case 1:
            skip = 8;
            break;
        case 5:
            skip = 4;
            break;
        case 2: {
            uint64_t n = 0;
            if (!read_varint(in, n) || n > in.size()) return false;
            f.bytes = in.substr(0, n);
            in.remove_prefix(n);
            return true;
        }
        default:
            return false;  // groups, which no message of a model has
    }
    if (in.size() < skip) return false;
    in.remove_prefix(skip);
    return true;
}

// The "location" of a tensor's external data entries (key 1, value 2), as far as it is given.
std::string location_of(std::string_view entry) {
    std::string_view key, value;
    Field f;
    while (!entry.empty() && read_field(entry, f)) {
        if (f.type != 2) continue;
        if (f.number == 1) key = f.bytes;
        if (f.number == 2) value = f.bytes;
    }
    return key == "location" ? std::string(value) : std::string();
}

constexpr int kMaxNesting = 64;

// Nothing, or why the message (of that kind) cannot be loaded.
std::optional<std::string> outside_data(std::string_view in, Message kind, int depth) {
    if (depth > kMaxNesting) return "its graphs nest too deeply";
    std::string name, location;
    bool external = false;
    Field f;
    while (!in.empty()) {
        if (!read_field(in, f)) return "it is not a valid model file";
        if (kind == Message::tensor) {
            if (f.number == 8 && f.type == 2) name = f.bytes;
            // Anything but the default location in field 14, or any external data entry.
            if (f.number == 14 && (f.type != 0 || f.value != 0)) external = true;
            if (f.number == 13) {
                external = true;
                if (f.type == 2 && location.empty()) location = location_of(f.bytes);
            }
            continue;
        }
        if (f.type != 2) continue;
        if (auto inner = child(kind, f.number)) {
            if (auto why = outside_data(f.bytes, *inner, depth + 1)) return why;
        }
    }
    if (!external) return std::nullopt;
    return "its tensor \"" + name + "\" keeps its data in another file (\"" + location +
           "\"); a model file must hold all its weights itself";
}

enum class Provider { cpu, coreml };

Result<Session> open_with(const std::filesystem::path& model, std::optional<int> intra_threads, Provider provider) {
    Ort::SessionOptions opts = TRY(session_options(intra_threads));
    if (provider == Provider::coreml) {
        try {
            opts.AppendExecutionProvider("CoreML", {});
        } catch (const Ort::Exception&) {
            // Not built into this runtime: the CPU provider runs the whole model.
        }
    }
    try {
        if (auto bytes = model_bytes(model)) return Session(environment(), bytes->data(), bytes->size(), opts);
        if (!exists_on_disk(model)) {
            return fail(model.string() + ": File at `" + model.string() + "` does not exist");
        }
        // The session is made from exactly the bytes that were checked.
        const auto read_from = modelpacks::identity_of(model);
        auto bytes = fsys::read_file(model.string());
        if (!bytes) return fail(model.string() + ": " + bytes.error().text());
        TRY(loadable(model, *bytes));
        TRY(modelpacks::matches_catalogue(model, *bytes, read_from));
        return Session(environment(), bytes->data(), bytes->size(), opts);
    } catch (const Ort::Exception& e) {
        return fail(model.string() + ": " + e.what());
    }
}

// A read-only mapping of a whole file.
class Mapped {
public:
    explicit Mapped(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const uint8_t*>(p);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~Mapped() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    // Lets the whole pages inside a stretch that has been read go from this process's
    // memory (they stay in the page cache): the file's copy of the weights is never resident
    // beside the session's.
    void drop(std::span<const uint8_t> done) const {
        static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const uintptr_t a = (reinterpret_cast<uintptr_t>(done.data()) + page - 1) / page * page;
        const uintptr_t b = reinterpret_cast<uintptr_t>(done.data() + done.size()) / page * page;
        if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The session of a widened model, which a thread writes into a pipe while the runtime
// reads it as a file: neither the widened bytes nor a second copy of the weights is ever
// held whole beside the session's own. Nothing when the model is not widened.
std::optional<Result<Session>> open_widened(const std::filesystem::path& model, std::optional<int> intra_threads) {
    const auto read_from = modelpacks::identity_of(model);
    const Mapped mapped(model);
    if (mapped.bytes().empty() || !widen::plan(mapped.bytes())) return std::nullopt;
    const auto whole = mapped.bytes();
    auto listed =
        modelpacks::matches_catalogue(model, {reinterpret_cast<const char*>(whole.data()), whole.size()}, read_from);
    // The digest brought every page in; they go until the writer reads each in turn.
    mapped.drop(whole);
    if (!listed) return Result<Session>(fail(listed.error()));
    auto opts = session_options(intra_threads);
    if (!opts) return Result<Session>(fail(opts.error()));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    std::thread writer([&mapped, fd = fds[1]] {
        // A runtime that stops reading early closes the pipe: the write fails, not the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        auto sink = [fd](std::span<const uint8_t> b) {
            while (!b.empty()) {
                const ssize_t n = ::write(fd, b.data(), b.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                b = b.subspan(static_cast<size_t>(n));
            }
            return true;
        };
        widen::write(mapped.bytes(), sink, [&mapped](std::span<const uint8_t> done) { mapped.drop(done); });
        ::close(fd);
    });
    std::optional<Result<Session>> out;
    try {
        const std::string stream = "/proc/self/fd/" + std::to_string(fds[0]);
        out.emplace(Session(environment(), stream.c_str(), *opts));
    } catch (const Ort::Exception&) {
        // Opened as it is below, which gives the runtime's own account of the file.
    }
    ::close(fds[0]);
    writer.join();
    // The parse's buffers are gone by now; give their pages back rather than keep them
    // beside the weights for the session's whole life.
    malloc_trim(0);
    return out;
}

}  // namespace

void init_environment() {
    std::call_once(env_once(), [] {
        auto& s = state();
        s.verbose = std::getenv("ZL_ORT_VERBOSE") != nullptr;
        // Info and up always reach the callback, which does the filtering. A process that
        // already made an environment keeps it; these settings then go unused.
        s.env.emplace(s.verbose ? ORT_LOGGING_LEVEL_VERBOSE : ORT_LOGGING_LEVEL_INFO, "default", &log_callback,
                      &s.verbose);
    });
}

Ort::Env& environment() {
    init_environment();
    return *state().env;
}

bool verbose() {
    init_environment();
    return state().verbose;
}

std::optional<std::string> log_line(bool verbose, OrtLoggingLevel severity, std::string_view message) {
    const bool always = contains(message, "partitions supported");
    const bool noise = contains(message, "Removing initializer") || contains(message, "appears in graph inputs");
    if (!always) {
        if (noise) return std::nullopt;
        if (severity < ORT_LOGGING_LEVEL_WARNING && !verbose) return std::nullopt;
    }
    std::string line = "ONNX Runtime ";
    line += level_name(severity);
    line += "：";
    line += message;
    return line;
}

void log_callback(void* param, OrtLoggingLevel severity, const char*, const char*, const char*, const char* message) {
    const bool verbose = param != nullptr && *static_cast<const bool*>(param);
    try {
        if (auto line = log_line(verbose, severity, message ? message : "")) applog::write(*line);
    } catch (...) {
        // Called from ONNX Runtime's threads, which must not see an exception; the line is lost.
    }
}

// ONNX Runtime's pool threads carry a name of their own, so that a profile or `top -H`
// tells the encoder's share of a scan from the scan's own threads.
OrtCustomThreadHandle create_named_thread(void*, OrtThreadWorkerFn work, void* param) {
    try {
        auto* t = new std::thread([work, param] {
            pthread_setname_np(pthread_self(), "zl-onnx");
            work(param);
        });
        return reinterpret_cast<OrtCustomThreadHandle>(t);
    } catch (...) {
        return nullptr;  // ONNX Runtime reports the thread it could not have
    }
}

void join_named_thread(OrtCustomThreadHandle handle) {
    auto* t = reinterpret_cast<std::thread*>(const_cast<OrtCustomHandleType*>(handle));
    if (t->joinable()) t->join();
    delete t;
}

Result<Ort::SessionOptions> session_options(std::optional<int> intra_threads) {
    init_environment();
    try {
        Ort::SessionOptions opts;
        try {
            opts.SetEpSelectionPolicy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
        } catch (const Ort::Exception&) {
            // The policy is a preference; without it the session still opens.
        }
        if (!spin_requested()) {
            opts.AddConfigEntry("session.intra_op.allow_spinning", "0");
            opts.AddConfigEntry("session.inter_op.allow_spinning", "0");
        }
        if (intra_threads) opts.SetIntraOpNumThreads(*intra_threads);
        opts.SetCustomCreateThreadFn(create_named_thread);
        opts.SetCustomJoinThreadFn(join_named_thread);
        return opts;
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
}

Result<void> self_contained(std::string_view model) {
    if (auto why = outside_data(model, Message::model, 0)) return fail(*why);
    return {};
}

Result<void> loadable(const std::filesystem::path& model, std::string_view bytes) {
    if (auto contained = self_contained(bytes); !contained) {
        return fail(model.string() + ": refused: " + contained.error());
    }
    return {};
}

std::optional<std::string_view> model_bytes(const std::filesystem::path& model) {
    if (exists_on_disk(model)) return std::nullopt;
    std::string name = model.filename().string();
    if (!text::is_utf8(name)) return std::nullopt;
    return modelfiles::embedded(name);
}

Result<Session> open_session(const std::filesystem::path& model, std::optional<int> intra_threads) {
    return open_with(model, intra_threads, Provider::cpu);
}

Result<Session> open_session_widened(const std::filesystem::path& model, std::optional<int> intra_threads) {
    if (!model_bytes(model)) {
        if (auto widened = open_widened(model, intra_threads)) return std::move(*widened);
    }
    return open_with(model, intra_threads, Provider::cpu);
}

Result<Session> open_session_coreml(const std::filesystem::path& model, std::optional<int> intra_threads) {
    return open_with(model, intra_threads, Provider::coreml);
}

SessionPool::SessionPool(std::vector<Session> sessions) {
    for (auto& s : sessions) slots_.push_back(std::make_unique<Slot>(std::make_shared<Session>(std::move(s))));
}

SessionPool::SessionPool(Session shared, size_t copies) {
    auto session = std::make_shared<Session>(std::move(shared));
    for (size_t i = 0; i < std::max<size_t>(copies, 1); ++i) slots_.push_back(std::make_unique<Slot>(session));
}

SessionPool::SessionPool(SessionPool&& other) noexcept
    : slots_(std::move(other.slots_)), next_(other.next_.load(std::memory_order_relaxed)) {}

Result<SessionPool> load_parallel(const std::filesystem::path& model, size_t copies) {
    const size_t n = std::max<size_t>(copies, 1);
    std::vector<std::optional<Result<Session>>> results(n);
    {
        std::vector<std::jthread> threads;
        threads.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            threads.emplace_back([&model, &slot = results[i]] {
                try {
                    slot.emplace(open_session(model, 2));
                } catch (...) {
                    slot.emplace(fail("loading panicked"));
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    std::vector<Session> sessions;
    sessions.reserve(n);
    for (auto& r : results) {
        if (!r) return fail("loading panicked");
        if (!*r) return fail(std::move(r->error()));
        sessions.push_back(std::move(**r));
    }
    return SessionPool(std::move(sessions));
}

size_t small_copies_rule(std::optional<std::string_view> value, long cpus) {
    if (value && !value->empty()) {
        std::string_view digits = *value;
        if (digits.front() == '+') digits.remove_prefix(1);
        size_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return n;
    }
    if (cpus <= 0) return 2;
    if (cpus < 4) return 2;
    return std::min<size_t>(static_cast<size_t>(cpus) / 2, 6);
}

size_t small_copies() {
    const char* v = std::getenv("ZL_SMALL_COPIES");
    std::optional<std::string_view> value;
    if (v) value = v;
    return small_copies_rule(value, ::sysconf(_SC_NPROCESSORS_ONLN));
}

Result<std::vector<float>> run_vision(SessionPool& pool, std::vector<float> pixels) {
    std::optional<Ort::Value> input;
    try {
        static const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const int64_t shape[] = {1, 3, 224, 224};
        input.emplace(Ort::Value::CreateTensor<float>(mem, pixels.data(), pixels.size(), shape, 4));
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
    return pool.with_session([&](Session& s, size_t) { return run_embeds(s, *input); });
}

Result<std::vector<std::vector<float>>> run_vision_batch(SessionPool& pool,
                                                         std::span<const std::vector<float>* const> pictures) {
    if (pictures.empty()) return std::vector<std::vector<float>>{};
    std::vector<float> joined;
    joined.reserve(pictures.size() * kVisionPixels);
    for (const auto* p : pictures) {
        if (p->size() != kVisionPixels) return fail("a picture of " + std::to_string(p->size()) + " values");
        joined.insert(joined.end(), p->begin(), p->end());
    }
    std::optional<Ort::Value> input;
    try {
        static const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const int64_t shape[] = {static_cast<int64_t>(pictures.size()), 3, 224, 224};
        input.emplace(Ort::Value::CreateTensor<float>(mem, joined.data(), joined.size(), shape, 4));
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
    auto all = TRY(pool.with_session([&](Session& s, size_t) { return run_embeds(s, *input); }));
    if (all.size() % pictures.size() != 0) return fail("the embeddings do not split into the pictures");
    const size_t dim = all.size() / pictures.size();
    std::vector<std::vector<float>> out;
    out.reserve(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i)
        out.emplace_back(all.begin() + static_cast<ptrdiff_t>(i * dim), all.begin() + static_cast<ptrdiff_t>((i + 1) * dim));
    return out;
}

VisionBatcher::VisionBatcher(SessionPool& pool, size_t max_batch) : pool_(pool), max_batch_(std::max<size_t>(max_batch, 1)) {}

namespace {

Result<std::vector<std::vector<float>>> guarded_batch(SessionPool& pool,
                                                      std::span<const std::vector<float>* const> pictures) {
    try {
        return run_vision_batch(pool, pictures);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

Result<std::vector<float>> VisionBatcher::run(std::vector<float> pixels) {
    Request mine{std::move(pixels), std::nullopt};
    std::unique_lock lock(mutex_);
    waiting_.push_back(&mine);
    while (!mine.result) {
        // Unlike a plain pool, which spreads its callers over the copies, pictures that
        // come while a run is going wait, and a further copy starts a run only with a
        // full batch: the scan's encoder runs then take about three pictures instead of
        // 1.2, with bit-identical embeddings, and a run of four costs less per picture
        // than runs of one side by side on the same processors. No picture waits while
        // none runs.
        const bool may_start =
            !waiting_.empty() && (running_ == 0 || (running_ < pool_.size() && waiting_.size() >= max_batch_));
        if (!may_start) {
            done_.wait(lock);
            continue;
        }
        // This thread runs the oldest waiting pictures, its own among them or not.
        std::vector<Request*> batch;
        while (batch.size() < max_batch_ && !waiting_.empty()) {
            batch.push_back(waiting_.front());
            waiting_.pop_front();
        }
        ++running_;
        largest_ = std::max(largest_, batch.size());
        ++runs_;
        pictures_ += batch.size();
        lock.unlock();
        std::vector<const std::vector<float>*> pictures;
        for (auto* r : batch) pictures.push_back(&r->pixels);
        std::vector<Result<std::vector<float>>> answers;
        auto rows = guarded_batch(pool_, pictures);
        if (rows) {
            for (auto& row : *rows) answers.emplace_back(std::move(row));
        } else if (batch.size() == 1) {
            answers.emplace_back(fail(rows.error()));
        } else {
            // Run again one picture at a time, so that a picture the model cannot take, or
            // a model that takes one picture a run, fails only itself.
            for (const std::vector<float>* picture : pictures) {
                auto alone = guarded_batch(pool_, std::span(&picture, 1));
                if (alone) {
                    answers.emplace_back(std::move(alone->front()));
                } else {
                    answers.emplace_back(fail(alone.error()));
                }
            }
        }
        lock.lock();
        --running_;
        if (!rows && batch.size() > 1) {
            runs_ += batch.size();
            pictures_ += batch.size();
        }
        for (size_t i = 0; i < batch.size(); ++i) batch[i]->result.emplace(std::move(answers[i]));
        done_.notify_all();
    }
    return std::move(*mine.result);
}

size_t VisionBatcher::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

size_t VisionBatcher::largest_batch() {
    std::lock_guard lock(mutex_);
    return largest_;
}

std::pair<size_t, size_t> VisionBatcher::runs_and_pictures() {
    std::lock_guard lock(mutex_);
    return {runs_, pictures_};
}

Result<std::vector<float>> run_embeds(Session& session, Ort::Value& input) {
    static constexpr const char* kInput = "pixel_values";
    static constexpr std::string_view kOutput = "image_embeds";
    try {
        Ort::AllocatorWithDefaultOptions alloc;
        const size_t n_out = session.GetOutputCount();
        std::vector<Ort::AllocatedStringPtr> owned;
        std::vector<const char*> names;
        std::optional<size_t> wanted;
        for (size_t i = 0; i < n_out; ++i) {
            owned.push_back(session.GetOutputNameAllocated(i, alloc));
            names.push_back(owned.back().get());
            if (names.back() == kOutput) wanted = i;
        }
        auto outputs = session.Run(Ort::RunOptions{nullptr}, &kInput, &input, 1, names.data(), names.size());
        if (!wanted) return fail("no output named `" + std::string(kOutput) + "`");
        Ort::Value& out = outputs[*wanted];
        auto info = out.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return fail("the output `" + std::string(kOutput) + "` is not a tensor of 32-bit floats");
        }
        const float* p = out.GetTensorData<float>();
        return std::vector<float>(p, p + info.GetElementCount());
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
}

}  // namespace onnx

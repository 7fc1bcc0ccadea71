#include "taste/store.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/applog.h"
#include "base/fsys.h"
#include "base/room.h"
#include "base/text.h"
#include "cache/cache.h"

namespace prefs {

namespace fs = std::filesystem;

namespace {

// What a read of one start-up file gave.
enum class Found { absent, kept_corrupt, read };

// Reads and parses one file: absent when it cannot be read or was set aside. A file too
// large to read is set aside like one that cannot be parsed, so that the fresh store's
// first save does not go over it.
template <typename T, typename Parse>
Found read_record(const fs::path& file, Parse parse, T& out) {
    auto bytes = fsys::read_file(file.string(), kMaxStylesFileBytes);
    if (!bytes && bytes.error().code == EFBIG)
        return cache::set_aside(file, bytes.error().text()) ? Found::absent : Found::kept_corrupt;
    if (!bytes) return Found::absent;
    auto parsed = parse(*bytes);
    if (!parsed) return cache::set_aside(file, parsed.error()) ? Found::absent : Found::kept_corrupt;
    out = std::move(*parsed);
    return Found::read;
}

}  // namespace

Styles fresh_styles(const fs::path& data_folder) {
    Styles s;
    s.list.push_back(Style{kDefaultStyleId, "", Prefs{}});
    s.default_id = kDefaultStyleId;
    s.path = (data_folder / kStylesName).string();
    return s;
}

Styles load_styles(const fs::path& data_folder) {
    const fs::path file = data_folder / kStylesName;
    Styles styles;
    const Found found = read_record(file, parse_styles, styles);
    styles.path = file.string();
    if (styles.list.empty()) {
        Prefs old;
        read_record(data_folder / kOldPrefsName, parse_prefs, old);
        styles.list.push_back(Style{kDefaultStyleId, "", std::move(old)});
        styles.default_id = kDefaultStyleId;
        // A file that could not be moved aside is not overwritten by the new default.
        if (found != Found::kept_corrupt) save_styles(styles);
    }
    bool known = false;
    for (const auto& s : styles.list) known = known || s.id == styles.default_id;
    if (!known) styles.default_id = styles.list.front().id;
    return styles;
}

std::pair<std::string, std::string> encode_styles(const Styles& styles) {
    return {styles.path, styles_text(styles)};
}

void write_file(const std::string& path, const std::string& text) {
    fs::path file(path);
    if (file.has_parent_path()) (void)fsys::make_dirs(file.parent_path().string(), 0777);
    fs::path temp = file;
    temp.replace_extension("tmp");
    (void)fsys::replace_file_via(path, temp.string(), text, 0666);
}

namespace {
std::atomic<uint64_t> snapshot_counter{0};
std::mutex snapshot_write_lock;
uint64_t written_seq = 0;           // newest snapshot written (or tried), under the lock
Result<void> written_outcome = {};  // its outcome

Result<void> replace_styles_file(const std::string& path, const std::string& text) {
    fs::path file(path);
    if (file.has_parent_path()) (void)fsys::make_dirs(file.parent_path().string(), 0777);
    fs::path temp = file;
    temp.replace_extension("tmp");
    // A full disk names the folder and the whole blocks the list takes there, as every writer
    // of the data folder tells it.
    return fsys::on_file(fsys::replace_file_via(path, temp.string(), text, 0666), text::lossy_utf8(path),
                         errors::room_for(file.parent_path().string(), text.size()));
}
}  // namespace

StylesSnapshot snapshot_styles(const Styles& styles) {
    auto [path, text] = encode_styles(styles);
    return {std::move(path), std::move(text), ++snapshot_counter};
}

Result<void> write_snapshot(const StylesSnapshot& snapshot) {
    std::lock_guard lock(snapshot_write_lock);
    if (snapshot.seq <= written_seq) return written_outcome;
    written_seq = snapshot.seq;
    written_outcome = replace_styles_file(snapshot.path, snapshot.text);
    return written_outcome;
}

void save_styles(const Styles& styles) {
    (void)write_snapshot(snapshot_styles(styles));
}

std::optional<std::vector<float>> cached_embedding(const cache::AnalysisCache& cache, const std::string& path) {
    auto it = cache.entries.find(path);
    if (it == cache.entries.end() || !it->second || it->second->emb.empty()) return std::nullopt;
    return it->second->emb;
}

}  // namespace prefs

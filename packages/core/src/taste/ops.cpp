/*
 * Changes the style list, sums up what each style has learned and lists the JSON fields of those
 * summaries. The plain functions work on a Styles that the caller already holds; the Engine forms
 * run them inside engine.styles.with. Operations that save change the styles and build their
 * answer in that call, and write the snapshot once it has returned. The label operation and the
 * two queries write nothing.
 */
#include "taste/ops.h"

#include <algorithm>
#include <chrono>

#include "base/seams.h"
#include "base/text.h"
#include "engine/engine.h"
#include "taste/store.h"

namespace prefs {

namespace {

uint64_t unix_millis() {
    const auto since = seams::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number as
    // unsigned, so it becomes 0.
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

bool has_id(const Styles& styles, std::string_view id) {
    return std::any_of(styles.list.begin(), styles.list.end(), [&](const Style& s) { return s.id == id; });
}

}  // namespace

std::string Styles::create(std::string_view name) {
    // An import can make several styles within one millisecond; each needs an id of its
    // own, since every operation finds its style by id.
    uint64_t ms = unix_millis();
    // With "s1000" and "s1001" taken and the clock at 1000, the loop stops at "s1002".
    std::string id = "s" + std::to_string(ms);
    while (has_id(*this, id)) id = "s" + std::to_string(++ms);
    // Only the id is kept unique: a repeated or blank name is accepted here.
    list.push_back(Style{id, text::trim(name), Prefs{}});
    return id;
}

void Styles::rename(std::string_view id, std::string_view name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Style& s) { return s.id == id; });
    if (it != list.end()) it->name = text::trim(name);
}

void Styles::remove(std::string_view id) {
    if (id == default_id) return;
    std::erase_if(list, [&](const Style& s) { return s.id == id; });
}

const json::Record<PrefsInfo>& PrefsInfo::json_record() {
    using json::field;
    static constexpr json::Field<PrefsInfo> fields[] = {
        field<&PrefsInfo::labels>("labels"),
        field<&PrefsInfo::keeps>("keeps"),
        field<&PrefsInfo::rejects>("rejects"),
        field<&PrefsInfo::refs>("refs"),
        field<&PrefsInfo::refs_from>("refs_from"),
        field<&PrefsInfo::imported>("imported"),
        field<&PrefsInfo::active>("active"),
        field<&PrefsInfo::trained>("trained"),
        field<&PrefsInfo::strength>("strength"),
        field<&PrefsInfo::max_strength>("max_strength"),
        field<&PrefsInfo::min_per_class>("min_per_class"),
        field<&PrefsInfo::half_at>("half_at"),
        field<&PrefsInfo::full_at>("full_at"),
        field<&PrefsInfo::other_dim>("other_dim"),
    };
    // The static storage keeps the returned reference valid after the call.
    static constexpr json::Record<PrefsInfo> record{"PrefsInfo", fields};
    return record;
}

const json::Record<StyleInfo>& StyleInfo::json_record() {
    using json::field;
    static constexpr json::Field<StyleInfo> fields[] = {
        field<&StyleInfo::id>("id"),
        field<&StyleInfo::name>("name"),
        field<&StyleInfo::is_default>("is_default"),
        field<&StyleInfo::info>("info"),
    };
    static constexpr json::Record<StyleInfo> record{"StyleInfo", fields};
    return record;
}

float strength(uint64_t n) {
    // 28 examples give about 0.173 and 29 about 0.177, just past half of 0.35; 81 give 0.27 +
    // 0.08, the maximum. kHalfAt and kFullAt are these results written down, so a change to the
    // slope, the offset or the cap means working both out again.
    return std::min(static_cast<float>(n) / 300.0f + 0.08f, kMaxStrength);
}

PrefsInfo info(const Prefs& p) {
    PrefsInfo out;
    out.labels = p.labels.size();
    // A bool adds 0 or 1, so keeps cannot exceed labels and the subtraction below cannot wrap.
    for (const auto& [path, keep] : p.labels) out.keeps += keep;
    out.rejects = out.labels - out.keeps;
    out.refs = p.refs.size();
    out.refs_from = p.refs_from;
    out.imported = p.imported.size();
    out.active = p.trained();
    // Both numbers depend on active: a style with n = 4 shows 0 examples and strength 0, where
    // strength(4) alone would give about 0.093.
    out.trained = out.active ? p.n : 0;
    out.strength = out.active ? strength(p.n) : 0.0f;
    out.other_dim = p.other_dim;
    return out;
}

std::vector<StyleInfo> style_infos(const Styles& styles) {
    std::vector<StyleInfo> out;
    out.reserve(styles.list.size());
    for (const auto& s : styles.list) out.push_back(StyleInfo{s.id, s.name, s.id == styles.default_id, info(s.prefs)});
    return out;
}

void set_default_style(Styles& styles, std::string_view id) {
    // The check keeps default_id on a listed style, which pick falls back to for unknown ids.
    if (has_id(styles, id)) styles.default_id = std::string(id);
}

void reset(Styles& styles, std::optional<std::string_view> id) {
    // An unknown id resolves to the default style here, and in set_label, whereas rename and
    // remove do nothing for one.
    Style& s = styles.pick_mut(id);
    s.prefs = Prefs{};
}

void set_label(Styles& styles, std::optional<std::string_view> id, const std::string& path, std::optional<bool> label) {
    auto& labels = styles.pick_mut(id).prefs.labels;
    if (label) {
        // Marking a photo again replaces its earlier mark; a plain insert would keep the old one.
        labels.insert_or_assign(path, *label);
    } else {
        // No mark means no entry at all, since a stored false would count as a reject. Erasing an
        // unmarked path does nothing.
        labels.erase(path);
    }
}

std::vector<StyleInfo> styles_info(engine::Engine& engine) {
    return engine.styles.with([](const Styles& s) { return style_infos(s); });
}

PrefsInfo prefs_info(engine::Engine& engine, std::optional<std::string_view> id) {
    return engine.styles.with([&](const Styles& s) { return info(s.pick(id).prefs); });
}

namespace {

// One change of the style list: changed and its text taken under one hold of the lock,
// written after the lock is let go (a full sync can take long on a slow disk, and
// nothing else should wait for it), answered from the state the text was taken of.
template <typename Change>
Result<std::vector<StyleInfo>> change_list(engine::Engine& engine, Change change) {
    auto [snapshot, infos] = engine.styles.with([&](Styles& s) {
        change(s);
        // Both values are built after the change and from the same state; style_infos copies its
        // strings, so the answer stays usable once the lock is gone.
        return std::pair(snapshot_styles(s), style_infos(s));
    });
    TRY(write_snapshot(snapshot));
    return infos;
}

}  // namespace

Result<std::vector<StyleInfo>> style_create(engine::Engine& engine, std::string_view name) {
    // The new id is dropped here, but create appends, so the new style is the last entry of the
    // answered list.
    return change_list(engine, [&](Styles& s) { s.create(name); });
}

Result<std::vector<StyleInfo>> style_rename(engine::Engine& engine, std::string_view id, std::string_view name) {
    return change_list(engine, [&](Styles& s) { s.rename(id, name); });
}

Result<std::vector<StyleInfo>> style_delete(engine::Engine& engine, std::string_view id) {
    // An unknown id or the default's id removes nothing, yet the list is still written and
    // answered, so success alone does not tell that a style went.
    return change_list(engine, [&](Styles& s) { s.remove(id); });
}

Result<std::vector<StyleInfo>> style_set_default(engine::Engine& engine, std::string_view id) {
    return change_list(engine, [&](Styles& s) { set_default_style(s, id); });
}

Result<PrefsInfo> prefs_reset(engine::Engine& engine, std::optional<std::string_view> id) {
    auto [snapshot, summary] = engine.styles.with([&](Styles& s) {
        reset(s, id);
        // The reset leaves ids and default_id alone, so pick finds the same style that was just
        // emptied.
        return std::pair(snapshot_styles(s), info(s.pick(id).prefs));
    });
    TRY(write_snapshot(snapshot));
    return summary;
}

void label(engine::Engine& engine, std::optional<std::string_view> id, const std::string& path,
           std::optional<bool> mark) {
    // Only the labels change: the summary's label counts move at once, while the weights and n
    // stay as they were until a retraining.
    engine.styles.with([&](Styles& s) { set_label(s, id, path, mark); });
}

}  // namespace prefs

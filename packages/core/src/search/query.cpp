// Reading a search query: people phrases, colour and background words, the remainder
// and its prompts, with the word-by-word Chinese-to-English translation.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "search/textsearch.h"

namespace textsearch {

namespace {

struct PeopleGroup {
    uint32_t category;
    std::vector<std::string_view> phrases;
};

// parse_query takes the first phrase found in this order, so a head count wins over the group
// photo words: "单人合照" gives category 1 and leaves "合照" in the text.
const std::array<PeopleGroup, 6>& people_phrases() {
    static const std::array<PeopleGroup, 6> groups = {{
        {1, {"一个人", "1个人", "单人", "一人", "独照", "single person", "one person", "solo"}},
        {2, {"两个人", "2个人", "两人", "二人", "双人", "情侣", "two people", "2 people", "couple"}},
        {3, {"三个人", "3个人", "三人", "three people", "3 people"}},
        {4, {"四个人", "4个人", "四人", "four people", "4 people"}},
        {5, {"多人", "很多人", "集体", "group of people", "crowd"}},
        {6, {"合照", "合影", "group photo", "together"}},
    }};
    return groups;
}

// Indexed by colour: 0 red, 1 orange, 2 yellow, 3 green, 4 cyan, 5 blue, 6 purple,
// 7 pink, 8 white, 9 black (the colour signature's order).
const std::array<std::vector<std::string_view>, 10>& colour_words() {
    // Within a colour the longer word must come first, because the search stops at the first hit:
    // taking "红" out of "红色" would leave a stray "色" behind.
    static const std::array<std::vector<std::string_view>, 10> words = {{
        {"红色", "红", "red"},
        {"橙色", "橙", "orange"},
        {"黄色", "黄", "yellow"},
        {"绿色", "绿", "green"},
        {"青色", "青", "cyan", "teal"},
        {"蓝色", "蓝", "blue"},
        {"紫色", "紫", "purple"},
        {"粉色", "粉", "pink"},
        {"白色", "白", "white"},
        {"黑色", "黑", "black"},
    }};
    return words;
}

// Longer words stand before the words they contain, as each is blanked in turn: "背景" before "背景色"
// would leave "色" in the text.
constexpr std::array<std::string_view, 6> kBackgroundWords = {"背景色", "背景", "底色", "底", "background", "backdrop"};
constexpr std::array<std::string_view, 3> kBlanked = {",", "，", "的"};

// Phrases may stand in any order of length, since sort_phrases puts long ones first; among equally
// long ones the order here is kept. An empty translation marks a word that counts as understood
// but adds nothing to the English prompt.
constexpr WordPair kWordTable[] = {
    {"烟花", "fireworks"},
    {"雨伞", "umbrella"},
    {"伞", "umbrella"},
    {"教堂", "church"},
    {"婚纱", "wedding dress"},
    {"婚礼", "wedding"},
    {"新娘", "bride"},
    {"新郎", "groom"},
    {"海边", "seaside"},
    {"大海", "sea"},
    {"沙滩", "beach"},
    {"海", "sea"},
    {"湖", "lake"},
    {"河", "river"},
    {"山", "mountain"},
    {"雪山", "snow mountain"},
    {"雪", "snow"},
    {"森林", "forest"},
    {"树", "trees"},
    {"草地", "grass lawn"},
    {"花", "flowers"},
    {"玫瑰", "roses"},
    {"向日葵", "sunflowers"},
    {"天空", "sky"},
    {"云", "clouds"},
    {"日落", "sunset"},
    {"日出", "sunrise"},
    {"夜景", "night scene"},
    {"夜晚", "night"},
    {"雨", "rain"},
    {"阳光", "sunlight"},
    {"逆光", "backlight"},
    {"猫", "cat"},
    {"狗", "dog"},
    {"鸟", "bird"},
    {"鱼", "fish"},
    {"水族馆", "aquarium"},
    {"动物", "animal"},
    {"汽车", "car"},
    {"自行车", "bicycle"},
    {"火车", "train"},
    {"飞机", "airplane"},
    {"街道", "street"},
    {"建筑", "building"},
    {"楼梯", "stairs"},
    {"桥", "bridge"},
    {"窗户", "window"},
    {"门", "door"},
    {"房间", "room"},
    {"餐厅", "restaurant"},
    {"咖啡", "coffee"},
    {"蛋糕", "cake"},
    {"美食", "food"},
    {"食物", "food"},
    {"饭", "meal"},
    {"桌子", "table"},
    {"椅子", "chair"},
    {"长椅", "bench"},
    {"气球", "balloons"},
    {"泡泡", "bubbles"},
    {"女孩", "girl"},
    {"男孩", "boy"},
    {"女生", "girl"},
    {"男生", "boy"},
    {"女人", "woman"},
    {"男人", "man"},
    {"小孩", "child"},
    {"宝宝", "baby"},
    {"情侣", "couple"},
    {"新人", "newlyweds"},
    {"拥抱", "hugging"},
    {"亲吻", "kissing"},
    {"牵手", "holding hands"},
    {"微笑", "smiling"},
    {"大笑", "laughing"},
    {"背影", "back view of a person"},
    {"侧脸", "profile of a face"},
    {"自拍", "selfie"},
    {"戒指", "ring"},
    {"捧花", "bouquet"},
    {"手捧花", "bouquet"},
    {"西装", "suit"},
    {"裙子", "dress"},
    {"帽子", "hat"},
    {"眼镜", "glasses"},
    {"墨镜", "sunglasses"},
    {"红色", "red"},
    {"蓝色", "blue"},
    {"绿色", "green"},
    {"黄色", "yellow"},
    {"白色", "white"},
    {"黑色", "black"},
    {"粉色", "pink"},
    {"紫色", "purple"},
    {"囍字", "double happiness character"},
    {"喜字", "double happiness character"},
    {"灯笼", "lantern"},
    {"蜡烛", "candle"},
    {"礼物", "gift"},
    {"手机", "phone"},
    {"书", "book"},
    {"公园", "park"},
    {"花园", "garden"},
    {"城市", "city"},
    {"乡村", "countryside"},
    {"旅行", "travel"},
    {"风景", "landscape"},
    {"室内", "indoors"},
    {"室外", "outdoors"},
    {"在", ""},
    {"上", ""},
    {"里", ""},
    {"的", ""},
    {"和", "and"},
    {"与", "and"},
};

// The template with `text` in place of its "{}".
std::string fill(std::string_view templ, std::string_view text) {
    // The template must contain "{}"; this is not checked. Only the template is searched, so
    // braces in `text` do no harm.
    const size_t at = templ.find("{}");
    return std::string(templ.substr(0, at)) + std::string(text) + std::string(templ.substr(at + 2));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "雪山" has 6 bytes but 2
// characters.
size_t char_count(std::string_view utf8) {
    return static_cast<size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every occurrence of `word` replaced by one blank (left to right, not overlapping).
std::string blank_out(std::string_view s, std::string_view word) {
    std::string out;
    size_t from = 0;
    for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, from)) {
        out.append(s.substr(from, at - from));
        out += ' ';
        from = at + word.size();
    }
    out.append(s.substr(from));
    return out;
}

// True when `word` equals one maximal run of ASCII letters of `s`.
bool has_letter_token(std::string_view s, std::string_view word) {
    size_t i = 0;
    while (i < s.size()) {
        if (!is_ascii_letter(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && is_ascii_letter(s[j])) ++j;
        if (s.substr(i, j - i) == word) return true;
        i = j;
    }
    return false;
}

// Chinese is written without blanks between words, so there a match anywhere counts, while English
// colour names must stand as whole words.
bool found_colour_word(std::string_view s, std::string_view word) {
    return is_ascii(word) ? has_letter_token(s, word) : s.find(word) != std::string_view::npos;
}

// Sorted once, on first use, and shared by all later translations.
const std::vector<WordPair>& phrases_in_search_order() {
    static const std::vector<WordPair> sorted = sort_phrases(word_table());
    return sorted;
}

// "a photo of {}" from the word table, when its phrases cover every character of `text`.
std::optional<std::string> translate(std::string_view text) {
    // Blanks are dropped first, so they neither break up a phrase nor count as uncovered text.
    std::string work;
    for (char c : text) {
        if (c != ' ') work += c;
    }
    std::vector<PhraseMatch> matches;
    for (const WordPair& pair : phrases_in_search_order()) {
        // Long phrases go first, so "雪山日落" gives "snow mountain" at 0 and "sunset" at 6 instead of
        // separate hits for "雪" and "山". Matched bytes are overwritten with zeros, which keeps
        // later positions valid, stops shorter phrases from matching there again and lets the
        // search restart from the beginning.
        for (size_t at = work.find(pair.chinese); at != std::string::npos; at = work.find(pair.chinese)) {
            matches.push_back({at, pair.english});
            std::fill_n(work.begin() + static_cast<std::ptrdiff_t>(at), pair.chinese.size(), '\0');
        }
    }
    // One character outside the table is enough to give up, so a half-translated prompt is never
    // returned.
    const bool covered = std::all_of(work.begin(), work.end(), [](char c) { return c == '\0'; });
    if (!covered || matches.empty()) return std::nullopt;
    // Matches were collected by phrase length; the English words have to follow the order of the
    // text.
    sort_matches(matches);
    std::string english;
    for (const PhraseMatch& m : matches) {
        if (m.english.empty()) continue;
        if (!english.empty()) english += ' ';
        english += m.english;
    }
    return fill(kEnglishPrompt, english);
}

}  // namespace

std::span<const WordPair> word_table() {
    return kWordTable;
}

// Turns each run of Unicode white space, the ideographic blank included, into one ASCII blank and
// drops it at both ends: "  a \t b " becomes "a b". Invalid UTF-8 is replaced first, so the result
// is valid text.
std::string collapse(std::string_view utf8) {
    const std::string valid = text::lossy_utf8(utf8);
    const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
    const auto len = static_cast<int32_t>(valid.size());
    std::string out;
    bool gap = false;
    for (int32_t i = 0; i < len;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (u_isUWhiteSpace(c)) {
            gap = true;
            continue;
        }
        // The blank is written only once another character follows, which is why none appears at
        // the start or the end.
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    return out;
}

std::vector<WordPair> sort_phrases(std::span<const WordPair> pairs) {
    std::vector<WordPair> out(pairs.begin(), pairs.end());
    // Compares characters, not bytes, so ASCII and Chinese phrases are measured alike. The stable
    // sort keeps the given order among equals.
    std::stable_sort(out.begin(), out.end(), [](const WordPair& a, const WordPair& b) {
        return char_count(a.chinese) > char_count(b.chinese);
    });
    return out;
}

void sort_matches(std::vector<PhraseMatch>& matches) {
    std::stable_sort(matches.begin(), matches.end(),
                     [](const PhraseMatch& a, const PhraseMatch& b) { return a.pos < b.pos; });
}

// Each step removes what it recognised, so the order matters. "两人 红色背景 海边" gives people 2 and
// leaves "红色背景 海边"; "红色" gives colour 0, "背景" then sets the background flag, and "海边" remains as
// text. That yields the Chinese prompt and an English one with "seaside".
ParsedQuery parse_query(std::string_view query) {
    ParsedQuery q;
    // The word lists are lower-case, so "Red" or "SOLO" would not be found otherwise.
    std::string work = text::to_lower(query);

    std::optional<std::string_view> people_phrase;
    for (const PeopleGroup& group : people_phrases()) {
        for (std::string_view phrase : group.phrases) {
            if (work.find(phrase) != std::string::npos) {
                q.people = group.category;
                people_phrase = phrase;
                break;
            }
        }
        if (people_phrase) break;
    }
    // Only the phrase that matched is removed; other people words stay in the text.
    work = people_phrase ? collapse(blank_out(work, *people_phrase)) : text::trim(work);
    work = text::to_lower(work);

    for (size_t colour = 0; colour < colour_words().size(); ++colour) {
        for (std::string_view word : colour_words()[colour]) {
            if (!found_colour_word(work, word)) continue;
            // Colours come out in index order, not in the order of the query: "blue red" gives 0,
            // then 5. The break below keeps each colour to one entry.
            q.colours.push_back(static_cast<uint8_t>(colour));
            work = blank_out(work, word);
            break;
        }
    }

    // Without a colour these words describe the picture itself, so they stay in the text and the
    // flag stays off.
    if (!q.colours.empty()) {
        for (std::string_view word : kBackgroundWords) {
            if (work.find(word) == std::string::npos) continue;
            q.background = true;
            // No break here: every background word present is removed.
            work = blank_out(work, word);
        }
    }

    for (std::string_view blanked : kBlanked) work = blank_out(work, blanked);
    work = text::trim(collapse(work));
    // A query made only of people, colour and background words ends with no text and no prompts.
    if (work.empty()) return q;
    q.text = work;

    // Plain ASCII text is its own single prompt, without template or translation.
    if (is_ascii(work)) {
        q.prompts.push_back(work);
        return q;
    }
    // The Chinese prompt comes first and is there for every text with a non-ASCII character; the
    // English one follows only when the word table covers the whole text.
    q.prompts.push_back(fill(kChinesePrompt, work));
    if (auto english = translate(work)) q.prompts.push_back(std::move(*english));
    return q;
}

}  // namespace textsearch

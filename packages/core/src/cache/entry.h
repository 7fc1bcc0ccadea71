// The analysis cache's records and their cache form: Entry (one analysed photo with
// its vectors), the packed text form of float vectors, and the journal line and
// snapshot records as read back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "library/photo.h"

namespace json {
class Reader;
}

namespace cache {

// One record of the analysis cache, keyed by the photo's path. The Photo inside never
// carries emb, fe and hash itself; they live here.
struct Entry {
    std::string tag;
    uint64_t size = 0;
    int64_t mtime = 0;
    photo::Photo photo;
    uint64_t hash = 0;
    std::vector<float> emb;
    std::vector<float> sem;
    std::vector<uint8_t> color;
    std::vector<std::vector<float>> fe;

    // Reads an Entry object from JSON text; the error is the JSON reader's text.
    static Result<Entry> deserialize(std::string_view text);
    // The field table of the cache form (9 keys).
    static const json::Record<Entry>& json_record();

    bool operator==(const Entry&) const = default;
};

// Entries are shared read-only; a change goes to a private copy (entry_mut in cache.h).
using SharedEntry = std::shared_ptr<const Entry>;
using EntryMap = std::unordered_map<std::string, SharedEntry>;

// One journal line as read back: the change with number seq to the entry of key;
// no entry means the entry was removed.
struct LineIn {
    uint64_t seq = 0;
    std::string key;
    std::optional<Entry> e;

    // Reads one journal line (without its "\n"); only whitespace may follow the object.
    static Result<LineIn> deserialize(std::string_view text);
    static const json::Record<LineIn>& json_record();
};

// The snapshot as read back; seq is absent in a snapshot written by an older version.
struct BaseIn {
    EntryMap entries;
    std::optional<uint64_t> seq;
    // The keys of entries with a non-finite vector, found as each entry was read (its
    // vectors still in the processor's cache); the entries themselves are kept.
    std::vector<std::string> non_finite;

    // Reads a whole snapshot; a path given twice in "entries" keeps its later member.
    static Result<BaseIn> deserialize(std::string_view text);
};

// Reads a whole snapshot, reporting after each entry how many bytes of the text were
// consumed (so that a caller may let go of them).
Result<BaseIn> read_snapshot(std::string_view text, void (*consumed)(void* context, size_t offset), void* context);

// Reads one packed vector field: a packed string ("bad packed vector" when it does not
// decode) or an array of numbers; anything else fails naming "packed floats or a list of numbers".
Result<void> read_packed_vector(json::Reader& r, std::vector<float>& out);

// Reads Entry.fe: an array of packed vectors ("a list of vectors").
Result<void> read_vector_list(json::Reader& r, std::vector<std::vector<float>>& out);

// Reads Entry.color: an array of integers from 0 to 255.
Result<void> read_byte_list(json::Reader& r, std::vector<uint8_t>& out);

// The base64 part of a packed vector: little-endian floats, or "bad packed vector".
Result<std::vector<float>> decode_packed(std::string_view text);
// The same into `out` (replacing its contents); false when the text does not decode.
bool decode_packed_into(std::string_view text, std::vector<float>& out);

// The packed text of a vector (without quotes): base64 of its little-endian floats.
std::string packed_text(std::span<const float> values);

// Appends the cache form of an Entry: its 9 keys in order, vectors packed.
void write_entry(std::string& out, const Entry& e);

// Appends one journal line with its "\n": {"seq":N,"key":"path","e":entry or null}.
void write_line(std::string& out, uint64_t seq, std::string_view key, const Entry* e);

// True when every text of the record is well-formed UTF-8: the reader takes back
// nothing else, so the cache never writes a record that fails this.
bool storable(std::string_view key, const Entry& e);

// True when emb, sem or a face vector holds a NaN or an infinity.
bool has_non_finite_vector(const Entry& e);

}  // namespace cache

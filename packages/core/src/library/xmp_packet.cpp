// The XMP packet text: a fresh packet, and the edit of an existing one that changes
// only the rating and the label and keeps every other byte of it.
#include <algorithm>
#include <array>

#include "library/xmp.h"

namespace xmp {

namespace {

constexpr std::string_view rdf_ns = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view xmp_ns = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view description_open = "<rdf:Description";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// After an element or attribute name: the name ends here.
bool ends_name(std::string_view text, size_t pos) {
    return pos >= text.size() || is_xml_space(text[pos]) || text[pos] == '>' || text[pos] == '/' || text[pos] == '=';
}

// The position of the ">" that closes a tag starting at `from`, skipping quoted
// attribute values (which may hold a ">"); npos when the tag never closes.
size_t tag_end(std::string_view text, size_t from) {
    char quote = 0;
    for (size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// An opening tag found in the text: its "<" and its closing ">".
struct Tag {
    size_t start = 0;
    size_t end = 0;
};

// The next complete rdf:Description opening tag at or after `from`.
std::optional<Tag> find_description(std::string_view text, size_t from) {
    for (size_t pos = text.find(description_open, from); pos != std::string_view::npos;
         pos = text.find(description_open, pos + 1)) {
        size_t after = pos + description_open.size();
        if (after < text.size() && text[after] == '=') continue;
        if (!ends_name(text, after)) continue;
        size_t end = tag_end(text, after);
        if (end == std::string_view::npos) return std::nullopt;
        return Tag{pos, end};
    }
    return std::nullopt;
}

std::vector<std::string_view> names_written(const XmpMarks& marks) {
    std::vector<std::string_view> names;
    if (marks.rating) names.push_back("xmp:Rating");
    if (marks.label) names.push_back("xmp:Label");
    return names;
}

// Removes every element form of the property (<name .../> or <name ...>...</name>).
// An element that cannot be delimited stops the removal of this property.
void remove_elements(std::string& text, std::string_view name) {
    std::string open = "<" + std::string(name);
    std::string close = "</" + std::string(name);
    size_t from = 0;
    for (;;) {
        size_t pos = text.find(open, from);
        if (pos == std::string::npos) return;
        if (!ends_name(text, pos + open.size()) || (pos + open.size() < text.size() && text[pos + open.size()] == '=')) {
            from = pos + 1;  // a longer element name such as xmp:RatingPercent
            continue;
        }
        size_t gt = tag_end(text, pos + open.size());
        if (gt == std::string::npos) return;
        size_t stop;
        if (text[gt - 1] == '/') {
            stop = gt + 1;
        } else {
            size_t search = gt + 1;
            size_t closing = std::string::npos;
            while ((closing = text.find(close, search)) != std::string::npos) {
                size_t after = closing + close.size();
                while (after < text.size() && is_xml_space(text[after])) ++after;
                if (after < text.size() && text[after] == '>') {
                    stop = after + 1;
                    break;
                }
                search = closing + 1;
            }
            if (closing == std::string::npos) return;
        }
        text.erase(pos, stop - pos);
        from = pos;
    }
}

// The tag text (without its final ">") with every attribute form of the given
// properties removed, in either quote style and with any white space around "=".
std::string strip_attributes(std::string_view tag, const std::vector<std::string_view>& names) {
    std::string out(tag.substr(0, description_open.size()));
    size_t i = description_open.size();
    while (i < tag.size()) {
        size_t space = i;
        while (i < tag.size() && is_xml_space(tag[i])) ++i;
        size_t name_start = i;
        while (i < tag.size() && !is_xml_space(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
        std::string_view name = tag.substr(name_start, i - name_start);
        size_t j = i;
        while (j < tag.size() && is_xml_space(tag[j])) ++j;
        if (name.empty() || j >= tag.size() || tag[j] != '=') {
            out.append(tag.substr(space));  // not an attribute: keep the rest as it is
            return out;
        }
        ++j;
        while (j < tag.size() && is_xml_space(tag[j])) ++j;
        if (j >= tag.size() || (tag[j] != '"' && tag[j] != '\'')) {
            out.append(tag.substr(space));
            return out;
        }
        size_t value_end = tag.find(tag[j], j + 1);
        if (value_end == std::string_view::npos) {
            out.append(tag.substr(space));
            return out;
        }
        i = value_end + 1;
        if (std::find(names.begin(), names.end(), name) == names.end()) out.append(tag.substr(space, i - space));
    }
    return out;
}

std::string property_attributes(const XmpMarks& marks) {
    std::string out;
    if (marks.rating) out += " xmp:Rating=\"" + std::to_string(*marks.rating) + "\"";
    if (marks.label) out += " xmp:Label=\"" + escape(*marks.label) + "\"";
    return out;
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string new_packet(const XmpMarks& marks) {
    std::string out;
    out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Zephlin\">\n";
    out += " <rdf:RDF xmlns:rdf=\"" + std::string(rdf_ns) + "\">\n";
    out += "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"" + std::string(xmp_ns) + "\"" + property_attributes(marks) +
           "/>\n";
    out += " </rdf:RDF>\n";
    out += "</x:xmpmeta>\n";
    out += "<?xpacket end=\"w\"?>";
    return out;
}

std::string update_packet(std::string_view packet, const XmpMarks& marks) {
    if (!find_description(packet, 0)) return new_packet(marks);
    std::vector<std::string_view> names = names_written(marks);
    std::string text(packet);
    for (std::string_view name : names) remove_elements(text, name);

    // Every description loses the old attribute forms, so that no second copy of a
    // property survives in a packet that spreads its namespaces over several descriptions.
    std::string out;
    size_t copied = 0;
    bool first = true;
    for (auto tag = find_description(text, 0); tag; tag = find_description(text, tag->end + 1)) {
        bool self_closing = text[tag->end - 1] == '/';
        std::string_view tag_text(text.data() + tag->start, (self_closing ? tag->end - 1 : tag->end) - tag->start);
        std::string edited = strip_attributes(tag_text, names);
        if (first) {
            if (edited.find("xmlns:xmp=") == std::string::npos) edited += " xmlns:xmp=\"" + std::string(xmp_ns) + "\"";
            edited += property_attributes(marks);
            first = false;
        }
        if (self_closing) edited += "/";
        out.append(text, copied, tag->start - copied);
        out += edited;
        copied = tag->end;
    }
    if (first) return new_packet(marks);  // the element removal took the only description apart
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace xmp

#include "shell/answer.h"

namespace lib {

std::string answer_text(const std::optional<json::Value>& id, const Result<json::Value>& outcome) {
    // Written around the value, never copying it: a quiet load's answer is megabytes.
    std::string out;
    if (outcome) {
        if (const std::string* text = outcome->get_encoded()) out.reserve(text->size() + 32);
    }
    json::Writer w(out);
    w.begin_object();
    if (id) {
        w.key("id");
        json::write_value(w, *id);
    }
    if (outcome) {
        w.key("ok");
        json::write_value(w, *outcome);
    } else {
        w.key("error");
        w.string(outcome.error());
    }
    w.end_object();
    return out;
}

}  // namespace lib

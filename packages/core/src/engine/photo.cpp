// The Engine's side of the Photo record: the form in which photos reach the web UI.
#include "engine/engine.h"
#include "json/json.h"

namespace engine {

json::Value serialize_photo(const photo::Photo& photo) {
    return photo::value_form(photo);
}

}  // namespace engine

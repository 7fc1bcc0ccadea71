// The cloud backup commands: the targets and options of "backup.json" with the keys in
// the secret store, and the runs that upload, peek at and restore the taste file. Every
// command but backup_status runs on the blocking-task pool; none of them logs a key.
#include "cloud/r2.h"
#include "commands/settings.h"
#include "engine/engine.h"
#include "shell/app_state.h"

namespace lib {

namespace {

// Takes no arguments and has no failure branch: whatever the status call returns becomes the
// answer.
Result<json::Value> backup_status(const Call&, AppState& state) {
    return json::to_value(r2::status(state.engine->data_folder));
}

// Every argument is read before the target is saved, so a missing or mistyped one ends the command
// with nothing changed.
Result<json::Value> backup_save_target(const Call& call, AppState& state) {
    auto id = TRY(opt_arg<std::string>(call, "id"));
    std::string name = TRY(arg<std::string>(call, "name"));
    std::string kind = TRY(arg<std::string>(call, "kind"));
    std::string account = TRY(arg<std::string>(call, "account"));
    std::string bucket = TRY(arg<std::string>(call, "bucket"));
    std::string access_key = TRY(arg<std::string>(call, "accessKey"));
    auto secret = TRY(opt_arg<std::string>(call, "secret"));
    // Keeps absent and empty apart: no "secret" stays nullopt, while "" becomes a present view of
    // length 0. The views borrow the strings of id and secret, which must therefore stay alive
    // until save_target returns; never pass this a temporary.
    auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return json::to_value(
        TRY(r2::save_target(*state.engine, view(id), name, kind, account, bucket, access_key, view(secret))));
}

Result<json::Value> backup_remove_target(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    return json::to_value(TRY(r2::remove_target(state.engine->data_folder, id)));
}

// Both options may be left out; an absent one goes on as an empty optional, not as false or 0.
Result<json::Value> backup_set_options(const Call& call, AppState& state) {
    auto enabled = TRY(opt_arg<bool>(call, "enabled"));
    auto keep = TRY(opt_arg<uint64_t>(call, "keep"));
    return json::to_value(TRY(r2::set_options(state.engine->data_folder, enabled, keep)));
}

Result<json::Value> backup_now(const Call& call, AppState& state) {
    // Taken as raw JSON, so its shape is not checked here.
    json::Value settings = TRY(arg<json::Value>(call, "settings"));
    return json::to_value(TRY(r2::backup_now(*state.engine, settings)));
}

Result<json::Value> backup_peek(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    auto meta = TRY(r2::peek(*state.engine, id));
    // Two layers of result: TRY has already returned a failed peek as an error, so an empty meta
    // here is a success that answers an empty JSON value.
    return meta ? json::to_value(*meta) : json::Value();
}

Result<json::Value> backup_restore(const Call& call, AppState& state) {
    std::string id = TRY(arg<std::string>(call, "id"));
    auto [counts, settings] = TRY(r2::restore(*state.engine, id));
    // The page gets a two-element array and must read it by position: counts first, then settings.
    return json::Value(json::Array{json::to_value(counts), std::move(settings)});
}

}  // namespace

void add_backup_commands(Commands& commands) {
    // Sync commands run on the main thread, so this one has to stay quick.
    commands.add("backup_status", Kind::sync, backup_status);
    commands.add("backup_save_target", Kind::async, backup_save_target);
    commands.add("backup_remove_target", Kind::async, backup_remove_target);
    commands.add("backup_set_options", Kind::async, backup_set_options);
    commands.add("backup_now", Kind::async, backup_now);
    commands.add("backup_peek", Kind::async, backup_peek);
    commands.add("backup_restore", Kind::async, backup_restore);
}

}  // namespace lib

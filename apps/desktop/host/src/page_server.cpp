/*
 * Keeps the sessions of pages opened in a browser and writes the HTTP answers those pages get. An
 * opening secret is exchanged for a session and a one-time code, the code for the session's key
 * and asset parts, and a wake secret brings a session back after a restart. PageSessions guards
 * its state with one mutex; changed() releases it around the save callback, so pointers into the
 * session list must not be used after that call. The answer functions hold no session state: they
 * fill a libsoup message with headers, status and body, and local files are read on a worker while
 * the message is paused.
 */
#include "page_server.h"

#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ranges>

#include "json/json.h"
#include "local_files.h"
#include "loopback.h"
#include "page_assets.h"
#include "shell/app_config.h"
#include "shell/asset_scope.h"

namespace host {

// Goes through every byte even after a difference, so the time taken does not tell how much of a
// guess was right. Only a difference in length ends it early. Two empty strings count as equal,
// which is why callers test for an empty stored secret first.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Writes the high four bits first, two lower-case digits for each byte: 0xA7 becomes "a7".
// proof_mac() reads the digits back in the same order.
std::string hex(const unsigned char* bytes, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// The mark is the SHA-256 of the part as 64 hex digits. Sessions are looked up and recorded by
// marks, from which the cookie, key or asset secret itself cannot be read back.
std::string session_mark(std::string_view part) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(part.data()), part.size(), digest);
    return hex(digest, sizeof digest);
}

SessionMarks SessionMarks::of(const PageSession& session) {
    return SessionMarks{session_mark(session.cookie), session_mark(session.key), session_mark(session.asset)};
}

// What was presented is hashed first, so two marks of equal length are compared and the length of
// the guess has no influence. A record whose key mark is empty matches nothing.
bool SessionMarks::key_is(std::string_view presented) const {
    return same_secret(session_mark(presented), key);
}

bool SessionMarks::asset_is(std::string_view presented) const {
    return same_secret(session_mark(presented), asset);
}

namespace {

// The page's policy in a browser: everything from this origin only, its WebSocket
// included; release-note images also from where the update feed that is asked lives, as in
// the window's policy.
std::string page_policy() {
    // If the configuration cannot be read, the image sources are worked out from a default one, so
    // the page still gets a complete policy.
    auto config = lib::generated_context();
    std::string images = "'self' data:";
    // Each source goes behind a space because img-src is a space-separated list.
    for (const std::string& source : lib::release_image_sources(config ? *config : lib::AppConfig{})) {
        images += " " + source;
    }
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + images +
           "; media-src 'self'; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; "
           "form-action 'none'; frame-ancestors 'none'";
}

// Replaces the headers instead of appending them, so setting them twice on one message still sends
// each once.
void common_headers(SoupServerMessage* msg) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
}

}  // namespace

// Without a given secret a random one is drawn. If that fails too, open_ stays empty, and open()
// then takes no address as the opening one, not even an empty one.
PageSessions::PageSessions(std::string open_secret) : open_(std::move(open_secret)) {
    if (open_.empty()) {
        auto token = random_token();
        open_ = token ? *token : std::string();
    }
}

// Applies from the next expire() on, also to sessions that are idle already: shortening the time
// can end them at the next call.
void PageSessions::set_idle(std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    idle_ = idle;
}

// Returns a copy taken under the lock, because open() replaces the secret at each successful
// opening. An address built from an earlier copy is then a spent one.
std::string PageSessions::open_secret() const {
    std::lock_guard lock(mutex_);
    return open_;
}

namespace {

// Ended sessions are told apart this long.
constexpr auto kEndedFor = std::chrono::hours(24 * 7);

}  // namespace

// The caller holds the mutex and removes the session from sessions_ itself; this only records the
// end. Just the key mark is kept, since that is what proofs() needs to tell the page why its
// session is gone.
void PageSessions::end(const SessionMarks& marks, std::string why) {
    if (marks.cookie == current_) current_.clear();
    ended_.push_back(EndedSession{marks.key, std::move(why), std::chrono::system_clock::now()});
    // New records go to the back, so cutting from the front drops the oldest.
    if (ended_.size() > kEndedKept) ended_.erase(ended_.begin(), ended_.end() - kEndedKept);
}

// Ends sessions until no more than kKeptSessions are left and returns the cookie marks of those it
// ended. It takes the one nearest the front without an open socket, then, if there is none, the
// first that is not current. The caller holds the mutex.
std::vector<std::string> PageSessions::crowd() {
    std::vector<std::string> out;
    while (sessions_.size() > kKeptSessions) {
        auto oldest = [&](bool idle) {
            return std::ranges::find_if(sessions_, [&](const Live& s) {
                return s.marks.cookie != current_ && (!idle || s.sockets == 0);
            });
        };
        auto it = oldest(true);
        if (it == sessions_.end()) it = oldest(false);
        // Only the current session could still be ended, and crowding never ends that one.
        if (it == sessions_.end()) break;
        end(it->marks, "crowded");
        // A page that never got its wake's answer still holds the key from before it. Without a
        // record under that key it could not check the proof that its session ended.
        if (!it->woken_key.empty()) end(SessionMarks{{}, it->woken_key, {}}, "crowded");
        out.push_back(it->marks.cookie);
        sessions_.erase(it);
    }
    return out;
}

// Tries the presented secret in three ways, in this order: the opening secret starts a new
// session, a hop secret gives an awake session new parts, and a secret that was used before ends
// the session it opened. Anything else returns the Opening as it was constructed. After changed()
// the lock is gone, so each way touches only its own result from there on.
PageSessions::Opening PageSessions::open(std::string_view presented) {
    std::unique_lock lock(mutex_);
    Opening out;
    if (!open_.empty() && same_secret(presented, open_)) {
        auto cookie = random_token();
        auto key = random_token();
        auto asset = random_token();
        auto code = random_token();
        auto next = random_token();
        // All the tokens are drawn before any state changes, so when one fails the present opening
        // address goes on working.
        if (!cookie || !key || !asset || !code || !next) return out;
        PageSession session{*cookie, *key, *asset};
        SessionMarks marks = SessionMarks::of(session);
        // Remembers which session the old secret opened, so that a second use of it can find and
        // end that session.
        spent_secrets_.emplace_back(open_, marks.cookie);
        // The file that holds the address gives a working one at every opening.
        open_ = *next;
        // Idle sessions go first, so they neither count towards the crowd limit nor get reported
        // as replaced.
        expire(Clock::now());
        // The earlier current session is not ended: it stays in the list and merely stops being
        // the current one.
        if (!current_.empty()) out.replaced = current_;
        current_ = marks.cookie;
        // Takes marks by move, so current_ has to be set from it beforehand. The raw session is
        // held beside the marks only until trade() hands it out.
        sessions_.push_back(Live{std::move(marks), *code, session, 0, Clock::now(), {}, false, {}});
        out.crowded = crowd();
        out.kind = Opening::Kind::opened;
        out.session = std::move(session);
        out.code = *code;
        // A failed save does not undo the opening; the error travels along in the result.
        if (auto kept = changed(lock); !kept) out.unkept = kept.error();
        return out;
    }
    if (!presented.empty()) {
        // A hop secret is stored as its mark, so the presented one has to be hashed before it can
        // be compared.
        const std::string mark = session_mark(presented);
        expire(Clock::now());
        for (Live& s : sessions_) {
            // The test for an empty hop skips sessions that have no hop waiting.
            if (s.asleep || s.hop.empty() || !same_secret(mark, s.hop)) continue;
            auto cookie = random_token();
            auto key = random_token();
            auto asset = random_token();
            auto code = random_token();
            if (!cookie || !key || !asset || !code) return out;
            PageSession session{*cookie, *key, *asset};
            SessionMarks marks = SessionMarks::of(session);
            // The session stays the same entry with its socket count and wake secret; only its
            // marks and code change. The old cookie mark is reported so the caller can tell which
            // session moved.
            out.moved = s.marks.cookie;
            if (current_ == s.marks.cookie) current_ = marks.cookie;
            s.marks = std::move(marks);
            s.code = *code;
            s.untraded = session;
            // A hop secret works once: a second use finds no match here.
            s.hop.clear();
            out.kind = Opening::Kind::opened;
            out.session = std::move(session);
            out.code = *code;
            if (auto kept = changed(lock); !kept) out.unkept = kept.error();
            return out;
        }
    }
    const std::string* opened = nullptr;
    // Goes on after a match, so the time does not show which secret it was. Only a non-empty open_
    // ever enters this list, so an empty presented secret matches nothing.
    for (const auto& [secret, cookie] : spent_secrets_) {
        if (same_secret(presented, secret)) opened = &cookie;
    }
    if (!opened) return out;
    out.kind = Opening::Kind::spent;
    // The session may have ended already, through idleness or crowding. The kind is then still
    // spent, but ended stays unset and nothing needs saving.
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->marks.cookie != *opened) continue;
        end(it->marks, "spent");
        sessions_.erase(it);
        out.ended = *opened;
        break;
    }
    if (out.ended) {
        if (auto kept = changed(lock); !kept) out.unkept = kept.error();
    }
    return out;
}

// Without the test for an empty current_, an empty cookie mark would pass as current whenever no
// session is.
bool PageSessions::is_current(const std::string& cookie) const {
    std::lock_guard lock(mutex_);
    return !current_.empty() && cookie == current_;
}

// Expires idle sessions first, so one that has just run out its time is not reported as live. A
// sleeping session counts as live.
bool PageSessions::is_live(const std::string& cookie) {
    std::lock_guard lock(mutex_);
    expire(Clock::now());
    return std::ranges::any_of(sessions_, [&](const Live& s) { return s.marks.cookie == cookie; });
}

// The state is part of the signed text, so a proof made for "replaced" cannot be passed off as one
// for "current". The nonce ties the proof to a single question.
std::string proof_text(std::string_view nonce, std::string_view state) {
    return "zephlin-host-proof\n" + std::string(nonce) + "\n" + std::string(state);
}

// The HMAC key is the 32 bytes behind the 64 hex digits of the mark, that is, the SHA-256 of the
// page's key. A page that holds the key can compute the same value, while the host needs nothing
// but the stored mark.
std::string proof_mac(std::string_view key_mark, std::string_view text) {
    std::string key;
    // Digits sort before letters in ASCII, and setting bit 0x20 turns a capital into its small
    // letter. "a7" gives 10 and 7, so the byte is 10 * 16 + 7 = 167. Other characters are not
    // checked for.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < key_mark.size(); i += 2) {
        key += static_cast<char>(nibble(key_mark[i]) << 4 | nibble(key_mark[i + 1]));
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &size);
    return hex(mac, size);
}

// Makes one proof for each session and one for each ended record, all over the same nonce. A page
// tries them with its own key and learns its state from the one that fits, for example
// "asleep-current" or "ended-idle".
std::vector<std::pair<std::string, std::string>> PageSessions::proofs(std::string_view nonce) {
    std::lock_guard lock(mutex_);
    expire(Clock::now());
    std::vector<std::pair<std::string, std::string>> out;
    // The newest first: the page reads only so many.
    for (const Live& s : sessions_ | std::views::reverse) {
        const std::string held = s.marks.cookie == current_ ? "current" : "replaced";
        std::string state = std::string(s.asleep ? "asleep-" : "") + held;
        out.emplace_back(state, proof_mac(s.marks.key, proof_text(nonce, state)));
        // To the page whose wake's answer never came, its session still sleeps.
        if (!s.woken_key.empty()) out.emplace_back("asleep-" + held, proof_mac(s.woken_key, proof_text(nonce, "asleep-" + held)));
    }
    // Ended records come after all sessions, so they are the first to go when answer_proofs() cuts
    // the list.
    for (const EndedSession& e : ended_ | std::views::reverse) {
        std::string state = "ended-" + e.why;
        out.emplace_back(state, proof_mac(e.key, proof_text(nonce, state)));
    }
    return out;
}

// Must be entered with the lock held and returns with it released, whatever the result. The
// callback runs unlocked because kept() and ended() take the same mutex, and a callback that used
// them would otherwise block for ever. Pointers and iterators into sessions_ must not be used
// after this call.
Result<void> PageSessions::changed(std::unique_lock<std::mutex>& lock) {
    // Copied under the lock, so on_change() may replace the callback while this one runs.
    auto call = changed_;
    lock.unlock();
    // With no callback set, a change counts as kept.
    Result<void> kept = call ? call() : Result<void>();
    lock.lock();
    // Remembered so that beat() tries a failed save again.
    unkept_ = !kept;
    lock.unlock();
    return kept;
}

// Turns each session into a record that still means something to a later run. The idle length is
// measured with Clock and taken off the wall time: three minutes idle at 12:00 is recorded as idle
// since 11:57.
std::vector<KeptSession> PageSessions::kept() {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    expire(now);
    auto wall = std::chrono::system_clock::now();
    std::vector<KeptSession> out;
    for (const Live& s : sessions_) {
        // One with a WebSocket open may lose it at any moment from now, the program's end
        // included, where nothing is written any more.
        auto idle = s.sockets == 0 ? now - s.idle_since : Clock::duration::zero();
        // Codes, hop secrets and the sleeping state are left out, because restore() brings each
        // session back asleep and without them.
        out.push_back(KeptSession{s.marks, wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(idle),
                                  s.marks.cookie == current_, s.resume, s.resume_before, s.woken_by, s.woken_key});
    }
    return out;
}

std::vector<EndedSession> PageSessions::ended() {
    std::lock_guard lock(mutex_);
    expire(Clock::now());
    return ended_;
}

// Takes the records of an earlier run and puts their sessions back asleep, so a page has to wake
// its own with a wake secret. Sessions past the idle time become ended records instead. It does
// not call the save callback.
void PageSessions::restore(const std::vector<KeptSession>& kept, const std::vector<EndedSession>& ended) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto wall = std::chrono::system_clock::now();
    for (const EndedSession& e : ended) {
        // A record without a key mark could prove nothing to a page, and one older than kEndedFor
        // would be dropped by the next expire() anyway.
        if (!e.key.empty() && wall - e.at < kEndedFor) ended_.push_back(e);
    }
    for (const KeptSession& k : kept) {
        // Session parts that are missing could never be matched, so such a record is left out.
        if (k.session.cookie.empty() || k.session.key.empty() || k.session.asset.empty()) continue;
        // A record that does not say when its page was last seen cannot show it was lately.
        if (!k.idle_since) continue;
        // A clock set back counts as no time passed.
        auto idle = std::max(wall - *k.idle_since, std::chrono::system_clock::duration::zero());
        if (idle >= idle_) {
            // The end is dated to when the idle time ran out, not to now. With ten minutes
            // allowed, a session idle since 11:50 and restored at 12:03 ended at 12:00, and
            // kEndedFor counts from there.
            ended_.push_back(EndedSession{k.session.key, "idle", *k.idle_since + idle_});
            continue;
        }
        // Its code was traded in the run that opened it, or can be no more; what its page
        // keeps in the browser's storage opens nothing until the page wakes it.
        sessions_.push_back(Live{k.session, {}, std::nullopt, 0, now - std::chrono::duration_cast<Clock::duration>(idle),
                                 k.resume, true, {}, k.resume_before, k.woken_by, k.woken_key});
        if (k.current) current_ = k.session.cookie;
    }
    // A record of an earlier version kept every session opened within the idle time.
    crowd();
    // The records added above did not go through end(), so the limit has to be applied here as
    // well.
    if (ended_.size() > kEndedKept) ended_.erase(ended_.begin(), ended_.end() - kEndedKept);
}

// The callback is run without the mutex held, so it may call back into this object.
void PageSessions::on_change(std::function<Result<void>()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}

// While a page has a socket open, kept() records it as seen just now. Saving at each beat moves
// that time on in the record, so after a sudden stop the session does not look idle since its
// socket opened. It also repeats a save that failed.
void PageSessions::beat() {
    std::unique_lock lock(mutex_);
    if (unkept_ || std::ranges::any_of(sessions_, [](const Live& s) { return s.sockets > 0; })) (void)changed(lock);
}

// The caller holds the mutex. A session with an open socket never expires, however old it is; one
// without ends as soon as its idle time equals the limit. Nothing is saved from here.
void PageSessions::expire(Clock::time_point now) {
    auto wall = std::chrono::system_clock::now();
    std::erase_if(ended_, [&](const EndedSession& e) { return wall - e.at >= kEndedFor; });
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->sockets == 0 && now - it->idle_since >= idle_) {
            end(it->marks, "idle");
            // The page that never had its wake's answer is told too.
            if (!it->woken_key.empty()) end(SessionMarks{{}, it->woken_key, {}}, "idle");
            // erase() returns the next entry, so the iterator moves on by itself only in the other
            // branch.
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns the first session that matches a cookie in the header and also satisfies fits. The
// caller holds the mutex, and the pointer serves only until the lock is released or the list
// changes.
PageSessions::Live* PageSessions::live(const char* cookie_header, const std::function<bool(const Live&)>& fits) {
    if (!cookie_header) return nullptr;
    auto values = cookie_values(cookie_header, kSessionCookie);
    if (values.empty()) return nullptr;
    expire(Clock::now());
    // A browser may send several cookies of one name, set for different paths, so each is tried
    // instead of trusting the first.
    for (std::string_view value : values) {
        std::string mark = session_mark(value);
        for (Live& s : sessions_) {
            if (same_secret(mark, s.marks.cookie) && fits(s)) return &s;
        }
    }
    return nullptr;
}

// The asleep pointer is also a switch: with null only awake sessions are found, and with a pointer
// sleeping ones are too and their state is written there.
std::optional<SessionMarks> PageSessions::find(const char* cookie_header, bool* asleep) {
    std::lock_guard lock(mutex_);
    Live* s = live(cookie_header, [&](const Live& l) { return asleep || !l.asleep; });
    if (!s) return std::nullopt;
    if (asleep) *asleep = s->asleep;
    return s->marks;
}

// Gives an awake session a new wake secret, stores only its mark and returns the secret itself
// once it is saved. With at most one socket open the previous secret goes on working beside the
// new one; with more it is dropped.
std::optional<std::string> PageSessions::arm(const std::string& cookie, std::string* unkept) {
    std::unique_lock lock(mutex_);
    auto s = std::ranges::find_if(sessions_, [&](const Live& l) { return !l.asleep && l.marks.cookie == cookie; });
    if (s == sessions_.end()) return std::nullopt;
    auto secret = random_token();
    if (!secret) return std::nullopt;
    const std::string before_before = s->resume_before;
    std::string before = std::exchange(s->resume, session_mark(*secret));
    // Until the page has this one, a stop must not strand it with the one it holds.
    s->resume_before = s->sockets > 1 ? std::string() : before;
    std::string mark = s->resume;
    // The lock is released in here, so from this point the session is found again by its cookie
    // mark, not through s.
    auto kept = changed(lock);
    if (kept) return secret.value();
    // A secret whose record did not reach the disk would wake nothing after a restart.
    lock.lock();
    for (Live& l : sessions_) {
        // Another arm() may have run while the save was going on. Comparing with this call's own
        // mark keeps the rollback from overwriting a newer secret.
        if (l.marks.cookie == cookie && l.resume == mark) {
            l.resume = before;
            l.resume_before = before_before;
        }
    }
    if (unkept) *unkept = kept.error();
    return std::nullopt;
}

// Finds the session a wake secret belongs to: by the secret that last woke it, or, while it
// sleeps, by its present or previous one. The caller holds the mutex. Each stored mark is tested
// for emptiness because sessions often lack one or more of them.
PageSessions::Live* PageSessions::sleeping(std::string_view secret) {
    if (secret.empty()) return nullptr;
    expire(Clock::now());
    const std::string mark = session_mark(secret);
    for (Live& s : sessions_) {
        // Asleep or not: its page has not shown that the wake's answer reached it.
        if (!s.woken_by.empty() && same_secret(mark, s.woken_by)) return &s;
        if (!s.asleep) continue;
        if ((!s.resume.empty() && same_secret(mark, s.resume)) ||
            (!s.resume_before.empty() && same_secret(mark, s.resume_before))) {
            return &s;
        }
    }
    return nullptr;
}

// Only looks: the secret is not used up, and resume() with it can still follow.
bool PageSessions::resume_matches(std::string_view secret) {
    std::lock_guard lock(mutex_);
    return sleeping(secret) != nullptr;
}

// Wakes a session under a new cookie, key and asset and gives it a new wake secret. The new state
// is saved before anything is handed out; if the save fails, the old state is put back and the
// caller gets nothing but the error.
std::optional<PageSession> PageSessions::resume(std::string_view secret, std::string* next, std::string* unkept) {
    std::unique_lock lock(mutex_);
    Live* s = sleeping(secret);
    if (!s) return std::nullopt;
    // Copied before the first change, for the rollback below, where s may no longer point at
    // anything.
    const Live before = *s;
    const std::string current_before = current_;
    auto cookie = random_token();
    auto key = random_token();
    auto asset = random_token();
    auto again = random_token();
    // Drawn before any change, so a failed draw leaves the session asleep and its secret still
    // good.
    if (!cookie || !key || !asset || !again) return std::nullopt;
    PageSession session{*cookie, *key, *asset};
    SessionMarks marks = SessionMarks::of(session);
    // The current session is known by its cookie mark, so current_ has to follow when the mark
    // changes.
    if (current_ == s->marks.cookie) current_ = marks.cookie;
    // Kept apart because marks is moved into the session below, and the rollback needs it to find
    // that session again.
    const std::string woken = marks.cookie;
    // Made again with the same secret, the wake keeps the key that its page still holds; a
    // wake with any other secret shows that its page had what woke it before.
    const std::string mark = session_mark(secret);
    // An example: secret A wakes the session and the answer is lost, so A comes again. The mark
    // equals woken_by, and woken_key stays the key from before the first wake, which is the one
    // the page still has.
    if (s->woken_by.empty() || !same_secret(mark, s->woken_by)) {
        s->woken_by = mark;
        s->woken_key = s->marks.key;
    }
    s->marks = std::move(marks);
    // A kill before the page's socket opens must not strand the page that woke it.
    s->resume = session_mark(*again);
    s->resume_before.clear();
    s->asleep = false;
    auto kept = changed(lock);
    if (kept) {
        if (next) *next = *again;
        return session;
    }
    // Woken only in memory, the session would be lost at the next start with the secret
    // spent: it sleeps on as the record on the disk has it, and the page may try again.
    lock.lock();
    for (Live& l : sessions_) {
        // Matches only if the session still has the cookie mark given here; if another wake
        // changed it during the save, that newer state stands.
        if (l.marks.cookie != woken) continue;
        // Just the fields changed above are set back, so a socket counted in the meantime stays
        // counted.
        l.marks = before.marks;
        l.resume = before.resume;
        l.resume_before = before.resume_before;
        l.woken_by = before.woken_by;
        l.woken_key = before.woken_key;
        l.asleep = before.asleep;
        if (current_ == woken) current_ = current_before;
    }
    if (unkept) *unkept = kept.error();
    return std::nullopt;
}

// Gives out a one-time secret with which open() moves this session to new parts. A second call
// replaces the first secret. It is not saved, so it is gone after a restart.
std::optional<std::string> PageSessions::hop(const std::string& cookie) {
    std::unique_lock lock(mutex_);
    auto s = std::ranges::find_if(sessions_, [&](const Live& l) { return !l.asleep && l.marks.cookie == cookie; });
    if (s == sessions_.end()) return std::nullopt;
    auto secret = random_token();
    if (!secret) return std::nullopt;
    s->hop = session_mark(*secret);
    return secret.value();
}

// The cookie has to belong to some awake session, but fits may pick a different one. A browser
// holds one cookie per name and path, so a second opening replaces the first page's cookie while
// that page still has its own key.
PageSessions::Live* PageSessions::awake(const char* cookie_header, const std::function<bool(const Live&)>& fits) {
    if (!live(cookie_header, [](const Live& l) { return !l.asleep; })) return nullptr;
    for (Live& s : sessions_) {
        if (!s.asleep && fits(s)) return &s;
    }
    return nullptr;
}

// Finds the session whose marks satisfy fits. Such a page has shown that it holds the parts given
// at the wake, so the secret and key kept for a lost answer are cleared.
std::optional<SessionMarks> PageSessions::presented(const char* cookie_header,
                                                    const std::function<bool(const SessionMarks&)>& fits) {
    std::unique_lock lock(mutex_);
    Live* s = awake(cookie_header, [&](const Live& l) { return fits(l.marks); });
    if (!s) return std::nullopt;
    // Copied before changed() releases the lock, after which s must not be read.
    SessionMarks marks = s->marks;
    if (!s->woken_by.empty()) {
        s->woken_by.clear();
        s->woken_key.clear();
        // The result is not needed here: a failure is remembered in unkept_ and beat() saves
        // again.
        changed(lock);
    }
    return marks;
}

namespace {

// An empty held code means it was traded already or the session came from a record. Without this
// test an empty presented code would match it.
bool untraded_code(const std::string& held, std::string_view code) {
    return !held.empty() && same_secret(code, held);
}

}  // namespace

// Only looks: the code stays valid until trade() uses it.
bool PageSessions::code_matches(const char* cookie_header, std::string_view code) {
    std::lock_guard lock(mutex_);
    return awake(cookie_header, [&](const Live& l) { return untraded_code(l.code, code); }) != nullptr;
}

// Exchanges the one-time code for the raw session parts, which are then no longer held here. A
// second call with the same code finds nothing. A wake secret is given along when one could be
// drawn and saved; the parts are returned either way.
std::optional<PageSession> PageSessions::trade(const char* cookie_header, std::string_view code, std::string* resume,
                                               std::string* unkept) {
    std::unique_lock lock(mutex_);
    Live* s = awake(cookie_header, [&](const Live& l) { return l.untraded && untraded_code(l.code, code); });
    if (!s) return std::nullopt;
    s->code.clear();
    auto parts = std::move(s->untraded);
    // A moved-from optional still counts as holding a value, so it is reset explicitly.
    s->untraded.reset();
    // Held by the page from its first moment, not only once its socket opens: a page loaded
    // anew after a restart's wake can wake its session again if the program stops meanwhile.
    auto secret = random_token();
    // These copies serve the rollback, which runs after the lock was released and finds the
    // session anew.
    const std::string cookie = s->marks.cookie;
    const std::string before = s->resume, before_before = s->resume_before;
    std::string mark;
    if (secret) {
        mark = session_mark(*secret);
        s->resume = mark;
        s->resume_before.clear();
    }
    auto kept = changed(lock);
    if (kept) {
        if (secret && resume) *resume = *secret;
        return parts;
    }
    // The session is the page's in this run all the same; a secret that wakes nothing after a
    // restart is not handed out, and its socket tries again.
    lock.lock();
    for (Live& l : sessions_) {
        // Sets back only what this call stored; a wake secret armed during the save keeps its
        // place.
        if (l.marks.cookie == cookie && !mark.empty() && l.resume == mark) {
            l.resume = before;
            l.resume_before = before_before;
        }
    }
    if (unkept) *unkept = kept.error();
    return parts;
}

// True when at least one cookie of the session's name belongs to no session here, even if another
// one does. Sleeping sessions count as known, so their cookies are not strays.
bool PageSessions::carries_stray(const char* cookie_header) {
    if (!cookie_header) return false;
    std::lock_guard lock(mutex_);
    expire(Clock::now());
    for (std::string_view value : cookie_values(cookie_header, kSessionCookie)) {
        std::string mark = session_mark(value);
        if (std::ranges::none_of(sessions_, [&](const Live& s) { return same_secret(mark, s.marks.cookie); })) {
            return true;
        }
    }
    return false;
}

// Only the step from none to one is saved, because kept() distinguishes just no socket from some.
void PageSessions::socket_opened(const std::string& cookie) {
    std::unique_lock lock(mutex_);
    bool first = false;
    for (Live& s : sessions_) {
        // The cookie is compared first, so the count goes up for the matching session alone.
        if (s.marks.cookie == cookie && s.sockets++ == 0) first = true;
    }
    if (first) changed(lock);
}

// The idle time starts when the last socket closes, not the first: with two open, closing one
// changes only the count.
void PageSessions::socket_closed(const std::string& cookie) {
    std::unique_lock lock(mutex_);
    bool last = false;
    for (Live& s : sessions_) {
        // The test for more than zero keeps an extra close from taking the count below zero, where
        // the session would no longer count as idle.
        if (s.marks.cookie == cookie && s.sockets > 0 && --s.sockets == 0) {
            s.idle_since = Clock::now();
            last = true;
        }
    }
    if (last) changed(lock);
}

// Reads the comma-separated list of protocols a WebSocket request offers and returns what follows
// kSessionProtocol in the first entry that starts with it. With a prefix "p.", the list "chat,
// p.abc" gives "abc". The view points into the caller's text, and the prefix alone gives an empty
// key, not nothing.
std::optional<std::string_view> offered_session_key(std::string_view protocols) {
    while (!protocols.empty()) {
        size_t end = protocols.find(',');
        std::string_view one = protocols.substr(0, end);
        protocols = end == std::string_view::npos ? std::string_view() : protocols.substr(end + 1);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        if (one.starts_with(kSessionProtocol)) return one.substr(kSessionProtocol.size());
    }
    return std::nullopt;
}

// Returns the value of each cookie with this name, in header order, as views into the header. For
// the name "k", "a=1; k=x; k=y" gives "x" and "y".
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name) {
    std::vector<std::string_view> out;
    while (!header.empty()) {
        size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        size_t eq = pair.find('=');
        // Split at the first "=", so a value may contain more of them. A piece without any is
        // skipped.
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) out.push_back(pair.substr(eq + 1));
    }
    return out;
}

// Builds Set-Cookie values that delete the session cookie at the paths below "/". For "/a/b/c"
// these are "/a", "/a/", "/a/b", "/a/b/" and "/a/b/c". For "/" there are none, which leaves the
// host's own cookie alone.
std::vector<std::string> stray_cookie_clearing(std::string_view path) {
    // A cookie's path covers a request's when it is the request's up to a "/" or its end,
    // with or without that "/": each such path but "/" may hold one set elsewhere.
    // The host's own routes lie within three steps of "/"; a path of other characters than
    // these could not stand in the answer's attribute as it is.
    constexpr size_t kDepth = 3;
    constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-~%";
    // Cuts the path at the first character outside the plain set, so no ";" or space can get into
    // the attribute.
    path = path.substr(0, path.find_first_not_of(kPlain));
    std::vector<std::string> out;
    auto clear = [&](std::string_view at) {
        // A path that starts with "//" has "/" as its first step.
        if (at == "/") return;
        out.push_back(std::string(kSessionCookie) + "=; Path=" + std::string(at) + "; Max-Age=0");
    };
    size_t steps = 0;
    // The search starts behind the leading "/", which would otherwise count as a step of its own.
    size_t slash = path.find('/', 1);
    for (; slash != std::string_view::npos && ++steps <= kDepth; slash = path.find('/', slash + 1)) {
        clear(path.substr(0, slash));
        clear(path.substr(0, slash + 1));
    }
    // A path without a final "/" has its last step still to clear, as long as the depth allows it.
    // "/a/b/c/d" has used three steps by then, so its full path is left out.
    if (steps < kDepth && path.size() > 1 && !path.ends_with('/')) clear(path);
    return out;
}

namespace {

// The page's files, each decompressed once and kept: every answer shares those bytes, so a
// client that asks again and again and never reads its answers holds no copies.
const PageAsset* shared_page_asset(std::string_view path) {
    // Held during the decompression too, so two first requests for one file do not both do the
    // work.
    static std::mutex mutex;
    static std::map<std::string, PageAsset, std::less<>> files;
    std::lock_guard lock(mutex);
    // A std::map does not move its entries and none is ever erased here, so the returned pointer
    // stays good after the lock is released.
    if (auto it = files.find(path); it != files.end()) return &it->second;
    auto file = page_asset(path);
    // Misses are not stored, so requests for made-up paths do not make the map grow.
    if (!file) return nullptr;
    return &files.emplace(std::string(path), std::move(*file)).first->second;
}

}  // namespace

void serve_page_file(SoupServerMessage* msg, std::string_view path) {
    common_headers(msg);
    const PageAsset* file = shared_page_asset(path);
    if (!file) {
        soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "not found", 9);
        return;
    }
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    bool html = file->mime.starts_with("text/html");
    // The policy belongs to the document; scripts, styles and images are answered without it.
    if (html) soup_message_headers_replace(h, "Content-Security-Policy", page_policy().c_str());
    // The hashed assets never change under their name; the page itself always may.
    soup_message_headers_replace(h, "Cache-Control", html ? "no-store" : "max-age=31536000, immutable");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // SOUP_MEMORY_STATIC makes libsoup use the bytes where they are. That works because
    // shared_page_asset() never frees or changes them.
    soup_server_message_set_response(msg, file->mime.c_str(), SOUP_MEMORY_STATIC, file->bytes.data(),
                                     file->bytes.size());
}

namespace {

// What a file request takes along from the thread that answers to the worker and back. on_loop
// hands a function to the answering thread, the only place where the message is written to.
struct FileJob {
    SoupServerMessage* msg;  // held and paused until answered
    std::filesystem::path path;
    std::optional<std::string> range;
    std::function<void(std::function<void()>)> on_loop;
};

void forbidden(SoupServerMessage* msg) {
    soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "forbidden", 9);
}

// Turns the result of the read into an answer. Only the whole file and a part of it reach the end,
// where the file's own type and bytes are set; the other kinds return from the switch.
void answer_part(SoupServerMessage* msg, const std::filesystem::path& path, FilePart& part) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    std::string mime(local_file_mime(path));
    auto plain = [&](guint status, const char* text) {
        soup_server_message_set_status(msg, status, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, strlen(text));
    };
    switch (part.kind) {
    case FilePart::Kind::unreadable:
        return plain(SOUP_STATUS_NOT_FOUND, "not found");
    case FilePart::Kind::too_large:
        return plain(SOUP_STATUS_INTERNAL_SERVER_ERROR, "too large to send whole: ask for a range");
    case FilePart::Kind::unsatisfiable:
        soup_message_headers_replace(h, "Content-Range", ("bytes */" + std::to_string(part.size)).c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
        return;
    case FilePart::Kind::part: {
        // Both ends are inclusive: the first 100 bytes of 1000 are "bytes 0-99/1000".
        std::string content_range = "bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
                                    std::to_string(part.size);
        soup_message_headers_replace(h, "Content-Range", content_range.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
        break;
    }
    case FilePart::Kind::whole:
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        break;
    }
    soup_message_headers_set_content_type(h, mime.c_str(), nullptr);
    // The bytes are moved to the heap and the GBytes frees them with its last reference, so a
    // large part is not copied for the answer.
    auto* bytes = new std::string(std::move(part.bytes));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
    // The message body holds a reference of its own, so this one is given up.
    g_bytes_unref(body);
}

}  // namespace

// Answers later than it returns: the message is paused, a worker checks the scope and reads, and a
// function on the answering thread writes the answer. Whichever way it ends, the message is
// unpaused and its reference dropped exactly once.
void serve_local_file(SoupServerMessage* msg, std::string_view path,
                      std::function<void(std::function<void()>)> on_loop) {
    common_headers(msg);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Accept-Ranges", "bytes");
    // A photo can change under its name (edited, replaced): always asked again.
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
    auto file = asset_route_path(path);
    // Returns before the message is paused and referenced, so there is nothing to undo.
    if (!file) return forbidden(msg);
    const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
    // The range header is copied, because the worker reads it on another thread.
    auto job = std::make_shared<FileJob>(
        FileJob{msg, *file, range ? std::optional<std::string>(range) : std::nullopt, std::move(on_loop)});
    // The reference keeps the message alive if the client goes away while the worker reads.
    g_object_ref(msg);
    soup_server_message_pause(msg);
    // A slow disk or a network folder holds a worker, never the thread that answers: the
    // scope, which resolves the path, is asked there too.
    auto refused = on_file_worker(*file, [job] {
        std::optional<FilePart> part;
        // A path outside the scope leaves part empty, which becomes the 403 answer below; the file
        // is not read at all.
        if (lib::asset_scope().allows(job->path)) {
            part = read_file_part(job->path, job->range ? std::optional<std::string_view>(*job->range) : std::nullopt,
                                  kMaxServedPart, kMaxServedWhole);
        }
        // Shared, so that copying the function handed to on_loop does not copy the file's bytes.
        auto read = std::make_shared<std::optional<FilePart>>(std::move(part));
        job->on_loop([job, read] {
            if (*read) {
                answer_part(job->msg, job->path, **read);
            } else {
                forbidden(job->msg);
            }
            soup_server_message_unpause(job->msg);
            g_object_unref(job->msg);
        });
    });
    // The worker did not take the job, so the function above will not answer. The reason it gave
    // is sent with a 503.
    if (refused) {
        job->on_loop([job, why = std::move(*refused)] {
            soup_server_message_set_status(job->msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
            // Copied, because the text lives in this function object, which may be gone before the
            // answer is sent.
            soup_server_message_set_response(job->msg, "text/plain", SOUP_MEMORY_COPY, why.data(), why.size());
            soup_server_message_unpause(job->msg);
            g_object_unref(job->msg);
        });
    }
}

namespace {

// Escapes what could start markup or end a double-quoted attribute. A single quote passes
// unchanged, so the result does not belong inside a single-quoted attribute. Bytes of UTF-8
// characters pass as they are.
std::string html_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Sets a policy that allows no script at all. A page with a script has to replace the header after
// this call; set before it, its policy would be overwritten.
void answer_html(SoupServerMessage* msg, guint status, const std::string& html) {
    common_headers(msg);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, html.data(), html.size());
}

// The first language of the list that the page has texts in: "zh" or "en".
std::string_view page_language(std::string_view accept_language) {
    // The order in the list decides and weights are not read: "fr, zh-CN;q=0.8, en" gives "zh".
    // Only the first two letters count, so "en-US" is "en".
    while (!accept_language.empty()) {
        size_t end = accept_language.find(',');
        std::string_view tag = accept_language.substr(0, end);
        accept_language = end == std::string_view::npos ? std::string_view() : accept_language.substr(end + 1);
        while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
        tag = tag.substr(0, tag.find(';'));
        std::string lower(tag.substr(0, 2));
        for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        // Returns a literal and not lower itself, which ends with this round of the loop and would
        // leave the view dangling.
        if (lower == "zh" || lower == "en") return lower == "zh" ? "zh" : "en";
    }
    // Reached for an empty list or one with neither language.
    return "en";
}

}  // namespace

namespace {

// Appended, so Set-Cookie headers already on the message stay. HttpOnly hides the cookie from the
// page's scripts, and without Max-Age it lasts only as long as the browser session.
void set_session_cookie(SoupServerMessage* msg, std::string_view cookie) {
    std::string set = std::string(kSessionCookie) + "=" + std::string(cookie) + "; Path=/; HttpOnly; SameSite=Strict";
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", set.c_str());
}

}  // namespace

// Accepts "zl." followed by 1 to 64 characters of the plain set: "zl.theme" passes, "zl." alone
// does not. The prefix consists of allowed characters itself, so the whole name can be checked at
// once.
bool page_store_name(std::string_view name) {
    constexpr std::string_view kStart = "zl.";
    return name.size() > kStart.size() && name.size() <= kStart.size() + 64 && name.starts_with(kStart) &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
               std::string_view::npos;
}

namespace {

// The policy of one of the host's answers whose only script is `script`, allowed by its digest.
std::string policy_with_script(std::string_view script) {
    // The browser hashes the text between the script tags, so the page must contain exactly these
    // bytes; one changed space and the script does not run.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    gchar* encoded = g_base64_encode(digest, sizeof digest);
    std::string policy = "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" + std::string(encoded) + "'";
    g_free(encoded);
    return policy;
}

}  // namespace

// Sends a small page that sets the cookie, writes the given values into the browser's storage and
// then goes on to "/" with the code behind "#". A browser does not send that part to the server,
// so the code stays out of the request.
void answer_opening(SoupServerMessage* msg, const PageSession& session, std::string_view code,
                    const std::string& store) {
    set_session_cookie(msg, session.cookie);
    std::string next = "/#code=" + std::string(code);
    // Runs before the page's own scripts read the storage; the only script this answer
    // allows, by its digest.
    static const std::string kSeed =
        "try{var s=JSON.parse(document.getElementById('zl-store').textContent);"
        "for(var k in s)localStorage.setItem(k,s[k])}catch(e){}";
    const std::string policy = policy_with_script(kSeed);
    // Inside a script element no "<" may stand, so none closes it early.
    std::string data;
    // In JSON a "<" can stand only inside a string, where this escape reads back as the same
    // character, so the stored values do not change.
    for (char c : store) data += c == '<' ? std::string("\\u003c") : std::string(1, c);
    // The script comes before the refresh, so the storage is filled when the next page loads. If
    // the data does not parse, the script's catch lets the page go on without it.
    answer_html(msg, SOUP_STATUS_OK,
                "<!doctype html><html><head><meta charset=\"utf-8\"><script type=\"application/json\" id=\"zl-store\">" +
                    data + "</script><script>" + kSeed + "</script><meta http-equiv=\"refresh\" content=\"0;url=" +
                    next + "\"><title>Zephlin</title></head><body><a href=\"" + next + "\">Zephlin</a></body></html>\n");
    // Has to follow answer_html(), whose own policy would block the script.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Security-Policy",
                                 policy.c_str());
}

// Writes the session's key and asset as JSON, with resume and unkept only when they are not empty.
// The cookie flag decides whether the browser is given the cookie in the same answer.
void answer_session(SoupServerMessage* msg, const PageSession& session, const std::string& resume, bool cookie,
                    const std::string& unkept) {
    common_headers(msg);
    if (cookie) set_session_cookie(msg, session.cookie);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    std::string body = "{\"key\":\"" + session.key + "\",\"asset\":\"" + session.asset + "\"";
    if (!resume.empty()) body += ",\"resume\":\"" + resume + "\"";
    // The error is free text and may contain quotes, so it goes through the JSON writer, unlike
    // the tokens.
    if (!unkept.empty()) body += ",\"unkept\":" + json::to_string(json::Value(unkept));
    body += "}";
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
}

void answer_proofs(SoupServerMessage* msg, const std::vector<std::pair<std::string, std::string>>& proofs) {
    common_headers(msg);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    std::string body = "{\"proofs\":[";
    // Cuts the list at kMaxProofs. PageSessions::proofs() puts the newest sessions first, so the
    // oldest entries are the ones left out.
    for (size_t i = 0; i < std::min(proofs.size(), kMaxProofs); ++i) {
        if (i) body += ',';
        body += "{\"state\":\"" + proofs[i].first + "\",\"mac\":\"" + proofs[i].second + "\"}";
    }
    body += "]}";
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
}

namespace {

// The document of one of the host's own pages around its body (HTML already).
std::string host_page_document(std::string_view lang, const std::string& body) {
    // The body goes in as it is, so callers escape any outside text in it with html_text() first.
    // The inline style needs the 'unsafe-inline' that answer_html() allows.
    return std::string("<!doctype html><html lang=\"") + std::string(lang) +
           "\"><head><meta charset=\"utf-8\"><title>Zephlin</title><style>body{font:16px/1.5 "
           "system-ui,sans-serif;max-width:40em;margin:4em auto;padding:0 1em}code{word-break:break-all}"
           "</style></head><body>" +
           body + "</body></html>\n";
}

// One of the host's own pages: a heading and paragraphs (HTML already) in the language.
void answer_host_page(SoupServerMessage* msg, bool zh, const std::string& heading,
                      std::initializer_list<std::string> paragraphs) {
    // Every page made here is sent with status 401, whichever reason it gives.
    std::string body = "<h1>" + heading + "</h1>";
    for (const std::string& p : paragraphs) body += "<p>" + p + "</p>";
    answer_html(msg, SOUP_STATUS_UNAUTHORIZED, host_page_document(zh ? "zh-CN" : "en", body));
}

// How to open Zephlin's page again, naming the file that holds the address that works now.
std::string how_to_open(bool zh, const std::string& open_file) {
    // The file name is escaped once and then shown twice, as the name and within the example
    // command.
    std::string file = html_text(open_file);
    if (open_file.empty()) {
        return zh ? "要再次打开 Zephlin，请使用 Zephlin 在启动处打印的最新地址。"
                  : "To open Zephlin again, use the latest address Zephlin printed where it was started.";
    }
    return zh ? "要再次打开 Zephlin，请在浏览器中打开文件 <code>" + file + "</code>（例如 <code>xdg-open " + file +
                    "</code>）：它存有现在可用的地址。"
              : "To open Zephlin again, open the file <code>" + file +
                    "</code> in your browser (for example <code>xdg-open " + file +
                    "</code>): it holds the address that works now.";
}

}  // namespace

// Answers a request that belongs to no session. The 10 minutes and 32 sessions are written into
// both texts and not taken from the limits in use, so changing a limit means changing the texts
// too.
void answer_no_session(SoupServerMessage* msg, std::string_view languages, const std::string& open_file) {
    bool zh = page_language(languages) == "zh";
    answer_host_page(
        msg, zh, zh ? "这个页面没有连到 Zephlin" : "This page is not connected to Zephlin",
        {zh ? "Zephlin 的页面只从打开文件进入，不能从书签或历史记录里的地址进入；页面的会话结束后也是如此（打开地址又被用了一次、另一个页面接管了 Zephlin、页面关闭超过 10 分钟，或之后打开的页面占了它在 Zephlin 保留的 32 个会话中的位置）。"
            : "Zephlin's page opens from its opening file, not from an address kept in a bookmark or the history; "
              "the same holds once a page's session has ended (its opening address was used again, another page "
              "took over, it was closed for more than 10 minutes, or pages opened after it took its place among the 32 "
              "sessions Zephlin keeps).",
         how_to_open(zh, open_file)});
}

// Shows a paragraph on a possibly lost change only if the tab's storage names one. The script
// looks the text up under the document's language, so its keys have to be "en" and "zh-CN", and it
// sets it as text, so stored markup is not interpreted.
void answer_started_again(SoupServerMessage* msg, std::string_view languages, const std::string& open_file) {
    bool zh = page_language(languages) == "zh";
    // A change is spoken of only where one may have been lost: the page this tab held before it
    // was loaded again left, in the tab's own storage, the changes it had sent and not seen kept,
    // named in both languages. A bookmark, the history or another tab carries none.
    static const std::string kChange =
        "try{var c=JSON.parse(sessionStorage.getItem('zl.unsaved')||'null'),"
        "w=c&&c.what&&c.what[document.documentElement.lang];"
        "if(typeof w=='string'&&w){document.getElementById('zl-what').textContent=w;"
        "document.getElementById('zl-change').hidden=false}}catch(e){}";
    std::string body =
        std::string("<h1>") + (zh ? "Zephlin 已经重新启动" : "Zephlin has started again") + "</h1><p>" +
        (zh ? "这个地址属于 Zephlin 之前的一次运行，那次运行已经停止。在那里载入的页面不会自己连回去：Zephlin 没有运行时在这个地址上应答的程序可能在那里留下了东西。"
            : "This address belongs to an earlier run of Zephlin, which has stopped since. A page loaded there does "
              "not come back by itself: whatever answered at this address while Zephlin was not running could have "
              "left something behind there.") +
        "</p><p id=\"zl-change\" hidden>" +
        (zh ? "Zephlin 还没说是否存下了这个标签页里那个页面上你最后的修改就停了，所以它可能没有存下：<span id=\"zl-what\"></span>。页面打开后请再看一下。"
            : "Zephlin stopped before it said whether it kept your last change on the page this tab held, so it may "
              "not have: <span id=\"zl-what\"></span>. Look at it again once the page is open.") +
        "</p><p>" + how_to_open(zh, open_file) + "</p><script>" + kChange + "</script>";
    answer_html(msg, SOUP_STATUS_UNAUTHORIZED, host_page_document(zh ? "zh-CN" : "en", body));
    // Replaces the policy that answer_html() has just set, which allows no script; the digest is
    // taken from the same constant that stands in the body.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Security-Policy",
                                 policy_with_script(kChange).c_str());
}

// Tells that the opening file still held a used address because the new one could not be written.
// The file name and the reason come from outside the texts and are escaped.
void answer_unfiled(SoupServerMessage* msg, const std::string& file, bool updated, const std::string& why,
                    std::string_view languages, const std::string& open_file) {
    bool zh = page_language(languages) == "zh";
    std::string shown = "<code>" + html_text(file) + "</code>";
    std::string reason = why.empty() ? std::string() : (zh ? "（" : " (") + html_text(why) + (zh ? "）" : ")");
    std::string what =
        zh ? "Zephlin 没能把下一个打开地址写进 " + shown + reason +
                 "，所以它还存着已经用过的地址。这不是别人先打开了它，所以没有关闭任何页面。"
           : "Zephlin could not write the next opening address into " + shown + reason +
                 ", so it still holds the address that was used already. That is not someone else opening it "
                 "first, so no page was closed.";
    // Three cases: the file has been updated since, so it can be opened again; it is still the
    // opening file, so room is needed first; or another file holds the address now, and
    // how_to_open() names that one.
    std::string next = updated ? (zh ? "现在它已存有新地址：请再次打开它。" : "It holds a new address now: open it again.")
                     : open_file == file ? (zh ? "请在那里腾出空间，然后再打开这个文件。" : "Make room there, then open the file again.")
                                         : how_to_open(zh, open_file);
    answer_host_page(msg, zh, zh ? "打开文件未能更新" : "The opening file could not be updated", {what, next});
}

// Names the port Zephlin runs at now, as text and not as a link. The back flag chooses between a
// return to its own address and a move away from it.
void answer_moved_page(SoupServerMessage* msg, uint16_t to, std::string_view languages, const std::string& open_file,
                       bool back) {
    bool zh = page_language(languages) == "zh";
    std::string port = std::to_string(to);
    if (back) {
        return answer_host_page(
            msg, zh, zh ? "Zephlin 回到了自己的地址" : "Zephlin is back at its own address",
            {zh ? "一个还没结束的 Zephlin 占着 Zephlin 自己的地址时，这个地址替它用了一次运行；现在 Zephlin 又在它自己的端口 " +
                      port + " 上运行。"
                : "This address stood in for Zephlin's own for one run, while a copy of Zephlin that had not ended "
                  "yet still held that one; Zephlin runs at its own port " +
                      port + " again.",
             how_to_open(zh, open_file)});
    }
    answer_host_page(msg, zh, zh ? "Zephlin 换了地址" : "Zephlin moved to another address",
                     {zh ? "Zephlin 重新启动时，这个地址还被占着（被另一个程序，或被一个还没结束的 Zephlin），所以 Zephlin 现在在端口 " + port + " 上运行。"
                         : "This address was still held when Zephlin started again (by another program, or by a copy "
                               "of Zephlin that had not ended yet), so Zephlin runs at port " +
                               port + " now.",
                      how_to_open(zh, open_file)});
}

void answer_window_page(SoupServerMessage* msg, std::string_view languages) {
    bool zh = page_language(languages) == "zh";
    answer_host_page(
        msg, zh, zh ? "Zephlin 窗口正在使用这个数据文件夹" : "The Zephlin window has this data folder",
        {zh ? "Zephlin 正在它的窗口中使用这个地址的数据文件夹，同一时间只有一个 Zephlin 能使用一个数据文件夹，所以这里没有 Zephlin 的页面。"
            : "Zephlin runs in its window on the data folder of this address, and one Zephlin at a time uses a data "
              "folder, so its page is not here.",
         zh ? "请在窗口中使用 Zephlin，或退出窗口后运行 <code>zephlin --loopback</code>，再打开它打印的打开文件。"
            : "Use Zephlin in its window, or quit the window, start <code>zephlin --loopback</code> and open the "
              "opening file it prints."});
}

// Builds a complete HTTP answer as text, status line and headers included, so it needs no libsoup
// message and sets for itself the headers that common_headers() sets elsewhere.
std::string head_too_large_answer(std::string_view language, const std::string& open_file) {
    std::string body;
    auto say = [&](bool zh) {
        body += std::string("<section lang=\"") + (zh ? "zh-CN" : "en") + "\"><h1>" +
                (zh ? "浏览器发给 Zephlin 的 Cookie 太多" : "Your browser sends Zephlin too many cookies") + "</h1><p>" +
                (zh ? "这个浏览器访问过的另一个页面为这个地址设置了太多或太大的 Cookie（另一个端口上的页面也能设置），使浏览器的请求超过了 Zephlin 从尚未认识的浏览器读取的大小。Zephlin 已请浏览器删除它在这个地址的 Cookie。"
                    : "Another page that this browser visited has set so many or so large cookies for this address (a "
                      "page of another port can) that its requests are larger than Zephlin reads from a "
                      "browser it does not know yet. Zephlin has asked the browser to delete its cookies for this "
                      "address.") +
                "</p><p>" + how_to_open(zh, open_file) + "</p><p>" +
                (zh ? "如果这个页面再次出现，请在浏览器的网站设置中删除这个地址的 Cookie，然后再打开打开文件。"
                    : "If this page shows again, delete this browser’s cookies for this address in its site settings, "
                      "then open the opening file.") +
                "</p></section>";
    };
    // "en" gives the English section, "zh-CN" the Chinese one, and any other value both, English
    // first.
    if (language != "zh-CN") say(false);
    if (language != "en") say(true);
    // With both sections the document is marked "en", and each section carries its own lang.
    std::string html = host_page_document(language == "zh-CN" ? "zh-CN" : "en", body);
    // Content-Length counts bytes, which size() gives, and not characters; for the Chinese text
    // the two differ. The empty line after the last header separates the head from the page.
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(html.size()) +
           "\r\nCache-Control: no-store\r\nClear-Site-Data: \"cookies\"\r\n"
           "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
           "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
           html;
}

// Says that a page was closed only when ended is true; otherwise the address was used, or came
// from an earlier run, and no page had to be closed.
void answer_spent(SoupServerMessage* msg, bool ended, std::string_view languages, const std::string& open_file) {
    bool zh = page_language(languages) == "zh";
    std::string what = ended ? (zh ? "打开地址只能用一次。它打开的页面已被关闭，以防在你之前有别人打开了它。"
                                   : "An opening address works once. The page it opened has been closed, in case "
                                     "someone other than you opened it first.")
                             : (zh ? "打开地址只能用一次，并且只在给出它的 Zephlin 运行时有效。"
                                   : "An opening address works once, and only while the Zephlin that gave it runs.");
    answer_host_page(msg, zh, zh ? "此地址已经用过" : "This address has already been used",
                     {what, how_to_open(zh, open_file)});
}

}  // namespace host

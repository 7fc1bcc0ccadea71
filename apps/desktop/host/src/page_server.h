// Serving the compiled-in page to a browser through the loopback host. The address to
// open carries a one-time secret ("?open=..."); the first GET that presents it opens a
// session and sends the browser on to "/#code=<one-time code>", which the page trades at
// once for the session's key and asset path ("POST /session", header "X-Zephlin-Code"):
// the browser's history keeps only spent secrets. The GET answers a page that moves on by
// itself rather than a redirect, so that the next address is asked for by the page's own
// origin and carries the new cookie even when a local file sent the browser here.
// A session has three parts:
//   - a cookie (HttpOnly, SameSite=Strict) that admits the page's own files;
//   - a key, that the page keeps in its tab and presents on its calls (header
//     "X-Zephlin-Session") and its WebSocket (subprotocol "zl-session.<key>");
//   - an asset path under which the page loads local files ("/asset/<asset path>/<file>").
// The browser sends the cookie to every server of 127.0.0.1 whatever its port, so the
// cookie alone opens nothing but the page's files; the key and the asset path stay with the
// page's own origin. A session that has had no WebSocket for a while ends. A spent secret
// presented again ends the session it opened (someone may have opened the address before
// its owner). Once spent, the address is replaced with a new one at once, so that each
// opening of the file that holds it works.
// One page at a time has the program: the session opened last (or taken back last) is the
// current one; the others are told that they were replaced and take no further change.
// A page trusts a host only after the host has proven that it keeps the page's session:
// "GET /hello?nonce=<hex>", which needs nothing secret, answers for each session the host
// keeps (or has ended lately) its state and HMAC-SHA-256(SHA-256(key), proof text), which
// the page computes too; only then does the page send its key or load anew.
// What a page keeps in the browser's storage (its key and asset path), any page of the same
// origin can read, and another program may hold the port while the program is down and
// serve a page there (a reload, a browser restoring its tabs); the cookie goes to it too.
// So none of that outlives the run that gave it: a session kept from an earlier run sleeps
// (its cookie opens the page's files, nothing else) until a page presents its resume secret,
// which the page holds in its memory only and asks anew each time it loads; waking it gives
// the session a new cookie, key and asset path. A page loaded since has no resume secret and
// opens again through the opening file.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct _SoupServerMessage SoupServerMessage;

namespace host {

inline constexpr std::string_view kSessionCookie = "zl_session";
inline constexpr std::string_view kSessionHeader = "X-Zephlin-Session";
inline constexpr std::string_view kSessionProtocol = "zl-session.";
inline constexpr std::string_view kCodeHeader = "X-Zephlin-Code";
// What a page that waited through a restart presents to take its session back.
inline constexpr std::string_view kResumeHeader = "X-Zephlin-Resume";
// The subprotocol the host answers to a page that offers its session's.
inline constexpr const char* kPageProtocol = "zephlin";

// What a session's holder presents: a cookie, a key and an asset path.
struct PageSession {
    std::string cookie;
    std::string key;
    std::string asset;
};

// What the host keeps of a session: the SHA-256 digests of its parts, never the parts
// themselves, so that neither its memory nor the file it keeps across restarts hands
// anyone a way in.
struct SessionMarks {
    std::string cookie;  // hexadecimal digests
    std::string key;
    std::string asset;
    static SessionMarks of(const PageSession& session);
    bool key_is(std::string_view presented) const;
    bool asset_is(std::string_view presented) const;
};

// The bytes in lower-case hexadecimal.
std::string hex(const unsigned char* bytes, size_t size);

// The digest a session's part is known by.
std::string session_mark(std::string_view part);

// A session as it outlives the program: its marks, since when it has had no WebSocket, or,
// when one was open as it was written, that moment (the earliest its last one may have
// closed) (system clock); nothing for a record that does not say, which is not taken back.
// `current`: the page that had the program; `resume`: the mark of the resume secret its page
// holds, empty when it holds none; `resume_before`: the mark of the one it held before its
// socket's latest, which may not have reached it yet (empty when none); `woken_by` and
// `woken_key`: the marks of the secret that woke it last and of the key its page held then,
// until that page has shown that the wake's answer reached it (empty when none).
struct KeptSession {
    SessionMarks session;
    std::optional<std::chrono::system_clock::time_point> idle_since;
    bool current = false;
    std::string resume;
    std::string resume_before;
    std::string woken_by;
    std::string woken_key;
};

// A session that ended lately, kept so that its page can be told why by a host that proves
// it is the one that ended it: its key's mark, why ("spent": its opening address was used
// again; "idle": it had no WebSocket for too long) and when.
struct EndedSession {
    std::string key;
    std::string why;
    std::chrono::system_clock::time_point at;
};

// The sessions a host keeps at most: the one that has the program and the newest others.
// Each opening of the opening file adds one, and one ends only 10 minutes after its last
// WebSocket closed (never while a tab holds one), across restarts too; beyond this the oldest
// end, those without a WebSocket first ("crowded").
inline constexpr size_t kKeptSessions = 32;
// The sessions ended lately that a host keeps, to tell their pages why.
inline constexpr size_t kEndedKept = 32;
// The proofs "/hello" answers at most, newest first, of which the page reads every one: for
// each kept session its own and one for the key its page held before a wake, those of the
// sessions ended lately, and those of sessions whose damaged record was set aside.
inline constexpr size_t kMaxProofs = 2 * kKeptSessions + kEndedKept + 2 * kKeptSessions;

// The text a host's proof is a MAC of, for a nonce and a session's state.
std::string proof_text(std::string_view nonce, std::string_view state);
// HMAC-SHA-256 in lower-case hex, keyed by the bytes of a hexadecimal mark.
std::string proof_mac(std::string_view key_mark, std::string_view text);

class PageSessions {
public:
    using Clock = std::chrono::steady_clock;

    // `open_secret` empty: 16 random bytes in hex.
    explicit PageSessions(std::string open_secret = {});

    // How long a session lives without a WebSocket.
    void set_idle(std::chrono::milliseconds idle);
    // What presenting a secret did.
    struct Opening {
        enum class Kind { opened, spent, wrong } kind = Kind::wrong;
        PageSession session;  // opened: the new session
        std::string code;     // opened: what the page trades for its key and asset path
        // spent: the session that secret had opened was still live and has ended; its cookie.
        std::optional<std::string> ended;
        // opened: the cookie mark of the session that had the program until now, if another.
        std::optional<std::string> replaced;
        // opened by a hop: the cookie mark the same session had until now.
        std::optional<std::string> moved;
        // opened: the cookie marks of the oldest sessions that ended to keep kKeptSessions.
        std::vector<std::string> crowded;
        // Why what changed could not be kept (a full disk): it is written again at each beat
        // until it is, and the page's trade saves it again and says so if it still cannot.
        std::string unkept;
    };

    // The secret of the address to open now.
    std::string open_secret() const;
    // Spends the opening secret when it is the one presented, for a new session that takes
    // the program, and makes a new secret; ends the session a secret spent before had opened.
    Opening open(std::string_view presented);
    // Whether the live session (by its cookie's mark) is the one that has the program.
    bool is_current(const std::string& cookie) const;
    // Whether the session (by its cookie's mark) is live.
    bool is_live(const std::string& cookie);
    // For each live session and each one ended lately, the newest first: its state ("current",
    // "replaced", the same as "asleep-current" and "asleep-replaced" for one kept from an
    // earlier run and not yet woken, "ended-spent", "ended-idle", "ended-crowded") and the proof
    // of it for the nonce; a session woken whose page has not yet shown that it has the new
    // parts is proven asleep to the key that page held too.
    std::vector<std::pair<std::string, std::string>> proofs(std::string_view nonce);
    // A "Cookie" header may carry several session cookies: a page of any port of this
    // address can set more of them, with longer paths, which the browser sends first. Each
    // of them counts, so that none set elsewhere can stand in for the page's own. And a
    // browser keeps one cookie of its own for the address, that of the session opened or
    // woken last, and sends it from every tab: a session is known by its key, its asset path
    // or its code, each presented with the cookie of any awake session.
    // The key and asset path of the session of the code, once, with a new resume secret
    // (`resume`) that the page holds from then on once the record of it is kept (otherwise
    // none, and `unkept` says why); nothing for any other code or a second time.
    std::optional<PageSession> trade(const char* cookie_header, std::string_view code, std::string* resume = nullptr,
                                     std::string* unkept = nullptr);
    // A secret that opens the live session (by its cookie's mark) once more, at an address
    // of the caller's (`open` takes it), with new parts; it replaces any hop given before.
    std::optional<std::string> hop(const std::string& cookie);
    // The marks of a live session whose cookie a "Cookie" header carries, or nothing; one
    // still asleep only when `asleep` is given, which then says so.
    std::optional<SessionMarks> find(const char* cookie_header, bool* asleep = nullptr);
    // The marks of the awake session that `fits` (by the key or the asset path presented),
    // when the header carries an awake session's cookie; or nothing. Its page has the parts
    // that its wake answered, then: the secret that woke it wakes it no more.
    std::optional<SessionMarks> presented(const char* cookie_header,
                                          const std::function<bool(const SessionMarks&)>& fits);
    // A new resume secret for the awake session (by its cookie's mark), which replaces the
    // one it had once the record of it is kept; nothing for another, and nothing with the
    // reason in `unkept` when it could not be kept (the one it had still wakes it). The one it
    // had wakes it too until the next secret or a wake, since a stop may come before the page
    // has the new one; not when another socket of the session is open, whose page is told
    // that what it holds wakes nothing now.
    std::optional<std::string> arm(const std::string& cookie, std::string* unkept = nullptr);
    // True when the secret wakes a sleeping session.
    bool resume_matches(std::string_view secret);
    // Wakes the sleeping session whose resume secret this is (or the one before it), with a
    // new cookie, key and asset path (the old ones open nothing from now on), and spends both
    // for a new one
    // (`next`), so that its page can wake it again before its socket has opened, once the
    // record of it is kept. When it cannot be kept the session sleeps on with its secret, and
    // `unkept` says why. An answer can be lost on its way (a kill just after the record was
    // kept, a connection cut): until the page presents the new parts, the secret it woke it
    // with wakes it again, with parts new once more, and its old key's proof says asleep.
    std::optional<PageSession> resume(std::string_view secret, std::string* next = nullptr, std::string* unkept = nullptr);
    // True when the code is the untraded one of a session.
    bool code_matches(const char* cookie_header, std::string_view code);
    // True when the header carries a session cookie of no live session.
    bool carries_stray(const char* cookie_header);
    // A WebSocket of the session (named by its cookie's mark) opened or closed: while one is open
    // the session lives.
    void socket_opened(const std::string& cookie);
    void socket_closed(const std::string& cookie);

    // The live sessions, to be kept when the program ends.
    std::vector<KeptSession> kept();
    // The sessions ended lately, to be kept too.
    std::vector<EndedSession> ended();
    // Takes back sessions of an earlier run that are still within their idle time, counted
    // from when their last WebSocket closed (the program's downtime included), the one that had
    // the program and the newest others up to kKeptSessions; the others count as ended.
    void restore(const std::vector<KeptSession>& kept, const std::vector<EndedSession>& ended = {});
    // Called, on the caller's thread and without the lock, whenever what kept() answers
    // changes: a session opened, woken or given a new resume secret, its first WebSocket
    // opened or its last one closed; and on beat() while a session has a WebSocket open or a
    // change has not been kept yet. It answers whether what kept() answers now was kept.
    void on_change(std::function<Result<void>()> changed);
    // Lets what is kept note that the sessions with an open WebSocket still had one now, and
    // tries again to keep a change that the last try could not (an ended session, above all,
    // must not come back after a restart).
    void beat();

private:
    struct Live {
        SessionMarks marks;
        std::string code;  // empty once traded
        std::optional<PageSession> untraded;  // the parts, until the page has traded its code
        size_t sockets = 0;
        Clock::time_point idle_since;
        std::string resume;   // the mark of the page's resume secret, empty when none
        bool asleep = false;  // kept from an earlier run and not woken yet
        std::string hop;      // the mark of the secret that opens it anew once, empty when none
        std::string resume_before;  // the mark of the page's secret before its socket's latest
        // The marks of the secret that woke it and of the key its page held before, until the
        // page presents what the wake answered; empty when none.
        std::string woken_by;
        std::string woken_key;
    };
    void expire(Clock::time_point now);
    // Ends the oldest sessions beyond kKeptSessions (never the current one), those without a
    // WebSocket first, and answers their cookie marks.
    std::vector<std::string> crowd();
    void end(const SessionMarks& marks, std::string why);
    // The live session whose cookie the header carries and that `fits`.
    Live* live(const char* cookie_header, const std::function<bool(const Live&)>& fits);
    // The awake session that `fits`, when the header carries an awake session's cookie.
    Live* awake(const char* cookie_header, const std::function<bool(const Live&)>& fits);
    // The sleeping session whose resume secret this is.
    Live* sleeping(std::string_view secret);
    // Unlocks and calls the change callback.
    Result<void> changed(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::string open_;
    std::string current_;  // the cookie mark of the session that has the program
    std::vector<EndedSession> ended_;
    // Each secret spent in this run, with the cookie mark of the session it opened.
    std::vector<std::pair<std::string, std::string>> spent_secrets_;
    std::chrono::milliseconds idle_{std::chrono::minutes(10)};
    std::vector<Live> sessions_;
    std::function<Result<void>()> changed_;
    bool unkept_ = false;  // under mutex_: the last try to keep what changed failed
};

// True when two secrets are equal, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The session key a "Sec-WebSocket-Protocol" header offers, or nothing.
std::optional<std::string_view> offered_session_key(std::string_view protocols);

// The values of every cookie of the name in a "Cookie" header, in its order.
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name);

// What clears the session cookies that a page of another port may have set for the path
// and the paths above it ("Set-Cookie" values); the page's own, for "/", stays.
std::vector<std::string> stray_cookie_clearing(std::string_view path);

// Answers a GET of a page file: the file with its type and the page's policy headers, or
// 404 for a path the page does not have.
void serve_page_file(SoupServerMessage* msg, std::string_view path);

// Answers a GET of "/asset/<percent-encoded path>" (the asset path of a session already
// taken off): the local file when the page may show it (the same scope as the window's
// local-file protocol), with byte ranges for clips; 403 for a path it may not, 404 for a
// file that cannot be read or is not a regular file, 503 while too many files of its
// volume wait. The scope is asked and the file read on a worker (on_file_worker), the
// message paused meanwhile; `on_loop` runs the answer on the server's thread.
void serve_local_file(SoupServerMessage* msg, std::string_view path,
                      std::function<void(std::function<void()>)> on_loop);

// A part of a file served at once, at most: a browser asks again for the rest of a clip.
inline constexpr uint64_t kMaxServedPart = 16u << 20;
// A file served whole, at most.
inline constexpr uint64_t kMaxServedWhole = 256u << 20;

// Answers the opening GET: the session cookie and a page that goes on to "/" with the
// one-time code in the fragment, and first lays the page's settings that the program keeps
// (`store`, a JSON object of texts by name) into the browser's storage of this origin, which
// is new in every run.
void answer_opening(SoupServerMessage* msg, const PageSession& session, std::string_view code,
                    const std::string& store = "{}");

// The page's own settings, kept by the program for the browser road: names of the page's
// storage ("zl." and at most 64 letters, digits, ".", "_" or "-") and their texts (at most
// 8 KiB each), at most 64 of them.
inline constexpr size_t kStoreEntries = 64;
inline constexpr size_t kStoreValue = 8 * 1024;
bool page_store_name(std::string_view name);

// Answers "/hello": the proofs for the nonce as {"proofs": [{"state", "mac"}]}, the first
// kMaxProofs of them.
void answer_proofs(SoupServerMessage* msg, const std::vector<std::pair<std::string, std::string>>& proofs);

// Answers a GET of the page without a live session (an address from the history or a
// bookmark, or a session that has ended): a page that says so and how to get in, in the
// first language of `languages` (an Accept-Language list, or the language the program's
// page chose) that it has texts in, English or Chinese.
void answer_no_session(SoupServerMessage* msg, std::string_view languages, const std::string& open_file);

// Answers a GET of the page at the origin of an earlier run (a tab reloaded or restored
// there, or that run's opening or hop address from the history): a page that says Zephlin
// started again, that a page loaded there does not come back by itself, and how to get in (as
// answer_no_session); and, in a tab whose page had sent changes it did not see kept, which
// ones (as that page left them in the tab's session storage, "zl.unsaved").
void answer_started_again(SoupServerMessage* msg, std::string_view languages, const std::string& open_file);

// Answers the trade of a code: the session's key and asset path as JSON, with the resume
// secret the page holds from then on when there is one, or why none could be kept
// (`unkept`); with its cookie too when `cookie` (a session woken with new parts).
void answer_session(SoupServerMessage* msg, const PageSession& session, const std::string& resume, bool cookie = false,
                    const std::string& unkept = {});

// Answers an opening secret that opens nothing (spent, or never given): a page (in the
// language of `languages`, as answer_no_session) that says the address works once, whether
// the page it opened has been closed, and how to open Zephlin again (`open_file`: the file
// that holds the current address, when there is one).
void answer_spent(SoupServerMessage* msg, bool ended, std::string_view languages, const std::string& open_file);

// Answers the opening secret of a file that could not be given the next one (`why`): it was
// used already, nothing was closed, and either the file holds a new one now (`updated`) or
// where the working one is (`open_file`).
void answer_unfiled(SoupServerMessage* msg, const std::string& file, bool updated, const std::string& why,
                    std::string_view languages, const std::string& open_file);

// Answers a GET at the port the program moved away from: a page that says it runs at port
// `to` now and how to open it (`open_file`); with `back`, that this port stood in for `to`,
// the program's own, for one run.
void answer_moved_page(SoupServerMessage* msg, uint16_t to, std::string_view languages, const std::string& open_file,
                       bool back = false);

// Answers a GET at the loopback host's port while the window holds the data folder: a page that
// says so and what to do (use the window, or quit it and start the loopback host).
void answer_window_page(SoupServerMessage* msg, std::string_view languages);

// The whole HTTP answer (431, with the browser asked to delete its cookies for the address)
// to a request whose head is larger than the host reads before it knows who sends it: a page
// that says why and how to get in, in `language` ("en", "zh-CN"; both when empty).
std::string head_too_large_answer(std::string_view language, const std::string& open_file);

}  // namespace host

// The host's connections under a browser's churn: many clients opening and closing WebSockets
// and plain connections at once, against a real libsoup server whose connections the host
// accepts, as the loopback host does. Also built with ThreadSanitizer (the tsan preset).
#include "connections.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "socket_churn.h"

namespace {

// A libsoup server behind the host's connections on a thread of its own: every request is
// admitted, GET /call answers "pong", and a WebSocket at /ws answers each message with
// "pong " and the message.
class Served : public ::testing::Test {
protected:
    void SetUp() override {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        server = soup_server_new(nullptr, nullptr);
        soup_server_add_early_handler(
            server, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
                static_cast<Served*>(data)->connections->admitted(msg);
            },
            this, nullptr);
        soup_server_add_handler(
            server, "/call",
            [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
                soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
                soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "pong", 4);
            },
            this, nullptr);
        soup_server_add_websocket_handler(server, "/ws", nullptr, nullptr, on_socket, this, nullptr);
        g_main_context_pop_thread_default(context);
        connections = std::make_unique<host::Connections>(server, context, host::Limits{});
        auto listened = connections->listen(0);
        ASSERT_TRUE(listened) << listened.error();
        port = *listened;
        loop = std::thread([this] {
            g_main_context_push_thread_default(context);
            while (!stopping) {
                g_main_context_iteration(context, TRUE);
                answer_question();
            }
            g_main_context_pop_thread_default(context);
        });
    }
    void TearDown() override {
        stopping = true;
        g_main_context_wakeup(context);
        if (loop.joinable()) loop.join();
        for (SoupWebsocketConnection* socket : sockets) {
            g_signal_handlers_disconnect_by_data(socket, this);
            g_object_unref(socket);
        }
        soup_server_disconnect(server);
        connections.reset();
        g_object_unref(server);
        g_main_context_unref(context);
    }

    static void on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* socket,
                          gpointer data) {
        auto* self = static_cast<Served*>(data);
        self->connections->upgraded(msg, socket);
        self->sockets.insert(g_object_ref(socket));
        g_signal_connect(socket, "message", G_CALLBACK(+[](SoupWebsocketConnection* s, gint, GBytes* m, gpointer) {
                             host::Connections::message_arrived(s);
                             gsize n = 0;
                             const char* d = static_cast<const char*>(g_bytes_get_data(m, &n));
                             std::string reply = "pong " + std::string(d ? d : "", n);
                             soup_websocket_connection_send_text(s, reply.c_str());
                         }),
                         self);
        g_signal_connect(socket, "closed", G_CALLBACK(+[](SoupWebsocketConnection* s, gpointer data) {
                             auto* self = static_cast<Served*>(data);
                             if (self->sockets.erase(s)) g_object_unref(s);
                         }),
                         self);
    }

    // The connections the host keeps records of, read on its own thread. The question waits
    // under a mutex of the test's own and the loop, woken, answers it between iterations: a
    // source handed over with g_main_context_invoke would be allocated here and freed on the
    // loop's thread with only GLib's locking between, which ThreadSanitizer does not see. The
    // last lock waits for the loop to let go of the promise before it goes out of scope.
    size_t open() {
        std::promise<size_t> answer;
        std::future<size_t> got = answer.get_future();
        {
            std::lock_guard lock(question_mutex);
            question = &answer;
        }
        g_main_context_wakeup(context);
        const size_t n = got.get();
        std::lock_guard lock(question_mutex);
        question = nullptr;
        return n;
    }
    // On the loop's thread.
    void answer_question() {
        std::lock_guard lock(question_mutex);
        if (!question) return;
        question->set_value(connections->open());
        question = nullptr;
    }
    // Waits for no connection to be left, in the host's records or in libsoup (up to a minute,
    // a limit only a leak reaches, since a loaded machine under ThreadSanitizer is slow).
    bool all_gone() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (connections->live() == 0 && open() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string upgrade() const {
        return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
    }
    // A whole call over a connection of its own.
    bool answers() {
        churn::Conn c(port);
        return c.connected && c.send("GET /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
               c.answer().starts_with("HTTP/1.1 200");
    }

    GMainContext* context = nullptr;
    SoupServer* server = nullptr;
    std::unique_ptr<host::Connections> connections;
    uint16_t port = 0;
    std::thread loop;
    std::atomic<bool> stopping{false};
    std::set<SoupWebsocketConnection*> sockets;  // on the loop's thread
    std::mutex question_mutex;
    std::promise<size_t>* question = nullptr;  // under question_mutex
};

// libsoup closes a WebSocket's stream on whichever thread it likes; the host's records of its
// connections must not be touched there while its own thread accepts and closes others.
TEST_F(Served, FourClientsOpeningAndClosingWebSocketsLeaveItAnswering) {
    int failed = churn::run(4, 750, [&](int client, int round) {
        std::string call = "call " + std::to_string(client) + "." + std::to_string(round);
        return churn::websocket_round(port, upgrade(), call, "pong " + call, churn::ending_of(round));
    });
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(answers());
    EXPECT_TRUE(churn::websocket_round(port, upgrade(), "after", "pong after", churn::Ending::close_frame));
    EXPECT_TRUE(all_gone()) << connections->live() << " left in libsoup, " << open() << " in the records";
}

// A kept-alive connection that its peer closes between requests (a browser lets its idle ones
// go all the time) is let go whole: libsoup's objects for it too, not only its descriptor.
TEST_F(Served, ConnectionsTheirPeersCloseLeaveNothingBehind) {
    ASSERT_TRUE(all_gone());
    const std::string call = "GET /call HTTP/1.1\r\nHost: x\r\n\r\n";
    int failed = churn::run(4, 5000, [&](int client, int round) {
        churn::Conn c(port, 2 + client);
        if (!c.connected) return false;
        // Now and then one that never asks, and one that asks twice.
        if (round % 10 == 9) return true;
        for (int times = round % 10 == 8 ? 2 : 1; times > 0; --times) {
            if (!c.send(call) || !c.answer().starts_with("HTTP/1.1 200")) return false;
        }
        c.end(round % 2 ? churn::Ending::reset : churn::Ending::drop);
        return true;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(all_gone()) << connections->live() << " left in libsoup, " << open() << " in the records";
    EXPECT_TRUE(answers());
}

}  // namespace

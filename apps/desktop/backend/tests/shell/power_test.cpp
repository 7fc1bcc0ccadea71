/*
 * Tests the keep-awake guards against a private D-Bus daemon instead of the machine's real system
 * bus. The fixture starts the daemon and points the system bus address variable at it; a fake
 * login manager then claims the login1 name there from its own thread. Each Inhibit call it
 * accepts is answered with the write end of a pipe, while the read end stays with the fake, so end
 * of file on that pipe shows that the guard let go. The fake must be up before a guard is
 * requested, and further tests cover refusal, a missing login manager and a missing bus.
 */
#include "shell/power.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "testsupport.h"

namespace {

using testsupport::TempDir;

// A real dbus-daemon on a socket in a temporary folder, standing in for the system bus.
class Bus {
public:
    explicit Bus(const std::filesystem::path& folder) {
        address_ = "unix:path=" + (folder / "bus").string();
        int out[2];
        if (pipe(out) != 0) return;
        // If fork fails, pid_ is -1: the parent path below reads end of file, ready_ stays false
        // and the destructor signals nobody.
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string listen = "--address=" + address_;
            // --nofork keeps the daemon in this very process, so pid_ is the one to signal and
            // reap later.
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only when exec fails. Leaving this way skips the exit handlers copied from
            // the test process and closes the pipe, so the parent reads zero bytes.
            _exit(127);
        }
        // The parent has to drop its own write end, or the read below would never see end of file
        // when the daemon fails to start.
        close(out[1]);
        // The daemon prints its address once it listens.
        char buffer[512];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        close(out[0]);
        ready_ = n > 0;
    }
    ~Bus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A login manager on the test bus: hands out one pipe end per Inhibit call and keeps
// the other, so the test sees when an inhibitor is released.
class FakeLogin {
public:
    struct Call {
        std::string what, who, why, mode;
        int watch_fd;  // read end: end of file once every copy of the inhibitor is closed
    };

    FakeLogin(const std::string& address, bool refuse) : refuse_(refuse) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        // Waits until the thread has settled ok_ and loop_, so both can be read afterwards without
        // the lock. The predicate also covers a notification sent before the wait begins.
        cv_.wait(lock, [this] { return started_; });
    }
    ~FakeLogin() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
        // The read ends belong to this object, and the copies returned by calls() share the same
        // descriptors, so they are valid only while it lives. After the join no callback can add
        // more.
        for (const Call& call : calls_) close(call.watch_fd);
    }
    bool ok() const { return ok_; }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // True when the inhibitor of this call has been released.
    static bool released(const Call& call) {
        pollfd p{call.watch_fd, POLLIN, 0};
        // Nothing is ever written to the pipe, so poll wakes only on hang-up. If a copy of the
        // write end is still open after 2000 ms, the answer is false.
        if (poll(&p, 1, 2000) <= 0) return false;
        char byte;
        return read(call.watch_fd, &byte, 1) == 0;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeLogin*>(self_ptr);
        // A refused call returns before it is recorded, so calls() stays empty in refusing mode.
        if (std::string_view(method) != "Inhibit" || self->refuse_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "refused by the test");
            return;
        }
        const gchar *what, *who, *why, *mode;
        // The & forms borrow strings that live inside parameters; storing them in a Call makes the
        // copies that outlast this callback.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        // Close-on-exec keeps a program started meanwhile from inheriting the write end, which
        // would hold back the end of file.
        if (pipe2(ends, O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
            return;
        }
        GUnixFDList* list = g_unix_fd_list_new();
        int index = g_unix_fd_list_append(list, ends[1], nullptr);
        // The list holds its own duplicate, so this original must go; otherwise the pipe would
        // stay open after the guard's release.
        close(ends[1]);
        {
            // Recorded before the reply goes out, so a caller that has its answer finds the call
            // in calls().
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back({what, who, why, mode, ends[0]});
        }
        // The "h" value is not a descriptor but an index into the list sent along with the
        // message.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
        g_object_unref(list);
    }

    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // Objects registered from this thread get their callbacks on the thread's default context,
        // the one the loop below runs.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
            nullptr);
        if (connection) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            static const GDBusInterfaceVTable vtable{&FakeLogin::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so whoever sees the name
            // owned can already call Inhibit.
            guint id = g_dbus_connection_register_object(connection, "/org/freedesktop/login1", node->interfaces[0],
                                                         &vtable, this, nullptr, nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                2000, nullptr, nullptr);
            ok_ = id != 0 && owned;
            if (owned) g_variant_unref(owned);
        } else {
            g_error_free(error);
        }
        // Created before started_ is set, because the destructor needs loop_ to end the thread.
        // The loop runs even without a connection; ok_ is then false.
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    bool refuse_;
    bool ok_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
    GMainLoop* loop_ = nullptr;
    std::vector<Call> calls_;
};

// Members are built in declaration order: the folder holds the daemon's socket, and the variable
// needs the daemon's address. Destruction runs in reverse, so the daemon is stopped before its
// folder object goes.
class SleepGuard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.ready()) GTEST_SKIP() << "dbus-daemon could not be started";
    }
    TempDir dir;
    Bus bus{dir.path()};
    testsupport::ScopedEnv system_bus{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
};

TEST_F(SleepGuard, EachGuardHoldsItsOwnIdleSleepInhibitorUntilItDies) {
    FakeLogin login(bus.address(), false);
    ASSERT_TRUE(login.ok());
    // Held by pointer so the moved-from guard can be destroyed in the middle of the test.
    auto first = std::make_unique<power::KeepAwake>(power::keep_awake(power::kScanReason));
    power::KeepAwake second = power::keep_awake(power::kLearnReason);
    EXPECT_TRUE(first->active());
    EXPECT_TRUE(second.active());

    auto calls = login.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "idle:sleep");
    EXPECT_EQ(calls[0].who, "Zephlin");
    EXPECT_EQ(calls[0].why, "Zephlin: analysing photos");
    EXPECT_EQ(calls[0].mode, "block");
    EXPECT_EQ(calls[1].why, "Zephlin: learning from a folder");

    // Moving the guard into a task keeps the one inhibitor; ending the first leaves the second.
    power::KeepAwake moved = std::move(*first);
    // Destroying the emptied guard must not release the inhibitor that now belongs to moved.
    first.reset();
    EXPECT_TRUE(moved.active());
    { power::KeepAwake gone = std::move(moved); }
    EXPECT_TRUE(FakeLogin::released(calls[0]));
    pollfd p{calls[1].watch_fd, POLLIN, 0};
    // Zero from poll means 100 ms passed without a hang-up, so the write end is still open
    // somewhere.
    EXPECT_EQ(poll(&p, 1, 100), 0) << "the second inhibitor must still be held";
    // Assigning an empty guard has to release the inhibitor held so far.
    second = power::KeepAwake{};
    EXPECT_TRUE(FakeLogin::released(calls[1]));
}

TEST_F(SleepGuard, AReasonWithANulCharacterIsSentEmpty) {
    FakeLogin login(bus.address(), false);
    ASSERT_TRUE(login.ok());
    using namespace std::string_view_literals;
    // The sv suffix keeps all 11 characters; a plain C string would stop after "scan" and never
    // pass the NUL on.
    power::KeepAwake guard = power::keep_awake("scan\0hidden"sv);
    EXPECT_TRUE(guard.active());
    ASSERT_EQ(login.calls().size(), 1u);
    EXPECT_EQ(login.calls()[0].why, "");
}

TEST_F(SleepGuard, ARefusalOrNoLoginManagerGivesAnEmptyGuard) {
    {
        FakeLogin login(bus.address(), true);
        // ok() holds in refusing mode too, since the name is owned and only the method call is
        // turned down.
        ASSERT_TRUE(login.ok());
        power::KeepAwake guard = power::keep_awake(power::kScanReason);
        EXPECT_FALSE(guard.active());
        EXPECT_TRUE(login.calls().empty());
    }
    // The block above has ended, and with it the fake's connection, so the bus runs on without an
    // owner for the login name.
    power::KeepAwake nobody = power::keep_awake(power::kScanReason);  // nobody owns the name
    EXPECT_FALSE(nobody.active());
}

TEST(SleepGuardNoBus, NoBusGivesAnEmptyGuard) {
    TempDir dir;
    // No socket exists at this path, so the connection itself fails, one step earlier than in the
    // case without a login manager.
    testsupport::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "none").string());
    power::KeepAwake guard = power::keep_awake(power::kScanReason);
    EXPECT_FALSE(guard.active());
}

}  // namespace

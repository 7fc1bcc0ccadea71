#include "shell/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/applog.h"

namespace power {
namespace {

// A login manager that does not answer must not hold up the start of a scan for long.
constexpr int kCallTimeoutMs = 5000;

std::mutex bus_mutex;
GDBusConnection* bus = nullptr;  // guarded by bus_mutex; reopened after the bus closed it
std::atomic<bool> logged{false};

void log_once(std::string_view why) {
    if (!logged.exchange(true)) applog::write("sleep guard unavailable, idle sleep stays allowed: " + std::string(why));
}

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// A reference to the system bus connection of this module, or nothing (with why).
GDBusConnection* system_bus(std::string& why) {
    std::lock_guard lock(bus_mutex);
    if (bus && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
    if (!bus) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!address) {
            why = take_message(error);
            return nullptr;
        }
        // A private connection: the shared one would end the process when the bus goes away.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!bus) {
            why = take_message(error);
            return nullptr;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
    return G_DBUS_CONNECTION(g_object_ref(bus));
}

// Drops the cached connection when it is this one.
void forget(GDBusConnection* connection) {
    std::lock_guard lock(bus_mutex);
    if (bus == connection) g_clear_object(&bus);
}

}  // namespace

KeepAwake::~KeepAwake() {
    if (fd_ >= 0) ::close(fd_);
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

KeepAwake keep_awake(std::string_view reason) {
    std::string why_text = reason.find('\0') == std::string_view::npos ? std::string(reason) : std::string();
    if (!g_utf8_validate(why_text.data(), static_cast<gssize>(why_text.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(why_text.data(), static_cast<gssize>(why_text.size()));
        why_text = valid;
        g_free(valid);
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = nullptr;
    // A cached connection whose bus went away fails with "closed": one more try on a new one.
    for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
        std::string problem;
        GDBusConnection* connection = system_bus(problem);
        if (!connection) {
            log_once(problem);
            return KeepAwake{};
        }
        GError* error = nullptr;
        reply = g_dbus_connection_call_with_unix_fd_list_sync(
            connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "Inhibit", g_variant_new("(ssss)", "idle:sleep", "Zephlin", why_text.c_str(), "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
        bool closed = !reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
        if (closed) forget(connection);
        g_object_unref(connection);
        if (!reply && (!closed || attempt == 1)) {
            log_once(take_message(error));
            return KeepAwake{};
        }
        if (error) g_error_free(error);
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
        log_once("the login manager answered without an inhibitor");
        return KeepAwake{};
    }
    return KeepAwake{fd};
}

}  // namespace power

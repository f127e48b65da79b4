// The desktop's file manager, asked over the session bus to show files selected in their folders
// (org.freedesktop.FileManager1.ShowItems), as the file managers of the common desktops offer.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "platform/shell32/shell32.h"

namespace {

// The session bus named by the environment, or the user's bus socket; empty when there is none. Never
// starts a bus of its own.
std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return std::string();
    std::string socket = std::string(runtime) + "/bus";
    struct stat status;
    return ::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) ? "unix:path=" + socket : std::string();
}

struct Unref {
    void operator()(GDBusConnection* connection) const {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};

}  // namespace

namespace Platform {

bool showItemsInFileManager(const std::vector<std::string>& paths) {
    std::string address = sessionBusAddress();
    if (address.empty() || paths.empty())
        return false;
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const std::string& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) {
            g_variant_builder_clear(&uris);
            return false;
        }
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    // A bus without a file manager answers at once that nobody owns the name.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace Platform

// libsodium secretbox (XSalsa20-Poly1305). Layout: "LVK1", 24-byte nonce, box.
#include "platform/data_protection.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::platform {
namespace {

namespace fs = std::filesystem;

// Marks the format at the front of the data; unprotect rejects anything that does not start with
// it before it looks for a key.
constexpr std::string_view kMagic = "LVK1";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "com.tovik.lorvek.DataProtection", SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

auto logger() { return core::log::target("lorvek_lib::data_protection"); }

// The encoded length includes a terminating NUL: a 32-byte key needs 45 bytes, and the resize cuts
// the string back to its 44 characters.
std::string to_base64(const Key& key) {
    std::string out(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// Accepts exactly one whole key. No characters are skipped and no end pointer is passed, so a
// trailing newline fails the decoding; a shorter key fails the length check.
std::optional<Key> from_base64(std::string_view text) {
    Key key{};
    size_t len = 0;
    if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 || len != key.size())
        return std::nullopt;
    return key;
}

// Asking libsecret without a Secret Service would start a bus or wait for activation; look first.
bool keyring_answers() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // With neither a bus address nor a bus socket in the runtime folder there is no session bus to
    // ask. The error_code form of exists keeps a file system error from throwing.
    if (!(address && *address) && !(runtime && fs::exists(fs::path(runtime) / "bus", ec))) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // Each question waits at most 2000 ms. A failure or a reply of another type gives null, which
    // the callers below take as "not found".
    auto ask = [&](const char* method, GVariant* args, const char* reply_type) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 2000,
                                           nullptr, nullptr);
    };
    bool found = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)")) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        found = has;
        g_variant_unref(owned);
    }
    // The service may not be running yet but be startable by the bus on first use; that counts as
    // answering too.
    if (!found) {
        if (GVariant* names = ask("ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* it = nullptr;
            const gchar* name = nullptr;
            g_variant_get(names, "(as)", &it);
            while (!found && g_variant_iter_loop(it, "&s", &name)) found = g_strcmp0(name, "org.freedesktop.secrets") == 0;
            g_variant_iter_free(it);
            g_variant_unref(names);
        }
    }
    g_object_unref(bus);
    return found;
}

// Separates two kinds of nullopt: answered is true when the keyring worked but gave no usable key,
// and false when the lookup itself failed. get_key puts a key into the keyring only in the first
// case.
std::optional<Key> keyring_lookup(bool& answered) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", "tokens", nullptr);
    answered = error == nullptr;
    g_clear_error(&error);
    if (!secret) return std::nullopt;
    auto key = from_base64(secret);
    secret_password_free(secret);
    return key;
}

// Stores under the same schema and attribute that keyring_lookup searches by; if the two differed,
// the key would not be found again.
bool keyring_store(const Key& key) {
    GError* error = nullptr;
    const std::string text = to_base64(key);
    const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Lorvek token key",
                                                   text.c_str(), nullptr, &error, "purpose", "tokens", nullptr);
    g_clear_error(&error);
    return ok;
}

std::optional<fs::path> key_file_path() {
    auto dir = web_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "data-protection.key";
}

// A missing file, an unreadable one and one that does not hold a whole key all give nullopt.
std::optional<Key> read_key_file(const fs::path& path) {
    auto text = core::files::read_all(path);
    if (!text) return std::nullopt;
    return from_base64(*text);
}

// The folder is closed to other users before the key is written, and the file itself gets mode
// 0600.
std::expected<Key, std::string> create_key_file(const fs::path& path, const Key& key) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    ::chmod(path.parent_path().c_str(), 0700);
    auto written = core::files::write_replace(path, to_base64(key), 0600);
    if (!written) return std::unexpected(written.error());
    return key;
}

struct KeyCache {
    std::mutex mutex;
    std::optional<Key> key;
    std::optional<fs::path> file;  // the key file the cached key came from, when any
    bool warned = false;
};

// Allocated once and not destroyed, so it stays usable for code that runs while the program exits.
KeyCache& cache() {
    static KeyCache* c = new KeyCache();
    return *c;
}

// The key: from the keyring when one answers (moving an older key file into it), else from the
// key file. `create` makes a new key when none exists.
std::expected<Key, std::string> get_key(bool create) {
    // sodium_init returns 1 when it has already run, so repeated calls pass and only a negative
    // result is a failure.
    if (sodium_init() < 0) return std::unexpected("the cryptography library cannot start");
    auto& c = cache();
    // Held for the whole search, so two first callers cannot each make a key and protect data with
    // different ones.
    std::lock_guard lock(c.mutex);
    const auto file = key_file_path();
    // The cached key counts only while the key file's path is unchanged; if XDG_DATA_HOME now
    // leads elsewhere, the search runs again.
    if (c.key && c.file == file) return *c.key;

    std::optional<Key> from_file = file ? read_key_file(*file) : std::nullopt;
    if (keyring_answers()) {
        bool answered = false;
        if (auto key = keyring_lookup(answered)) {
            c.key = key;
            c.file = file;
            return *key;
        }
        if (answered) {
            // A key from the file is preferred to a new one, because data already protected with
            // it must stay readable.
            std::optional<Key> key = from_file;
            if (!key && create) {
                key.emplace();
                crypto_secretbox_keygen(key->data());
            }
            if (key && keyring_store(*key)) {
                std::error_code ec;
                // The file goes only after the keyring has stored the key, so a failed store
                // leaves the file's copy in use below.
                if (from_file) fs::remove(*file, ec);
                c.key = key;
                c.file = file;
                return *key;
            }
        }
    }
    if (!file) return std::unexpected("no folder for the protection key");
    if (!c.warned) {
        c.warned = true;
        logger()->warn("No system keyring answered; the token key is kept in {}, readable only by you (weaker than a keyring)",
                       core::unicode::path_text_lossy(*file));
    }
    if (from_file) {
        c.key = from_file;
        c.file = file;
        return *from_file;
    }
    // unprotect asks without `create`: a new key could not open data that already exists.
    if (!create) return std::unexpected("no protection key");
    Key key{};
    crypto_secretbox_keygen(key.data());
    auto made = create_key_file(*file, key);
    // A key that could not be stored is neither cached nor returned; data protected with it would
    // be unreadable after a restart.
    if (!made) return std::unexpected("the protection key cannot be stored: " + made.error());
    c.key = key;
    c.file = file;
    return key;
}

}  // namespace

// Each call draws a new random nonce, so the same text gives different output every time. The
// result is 4 + 24 + 16 bytes longer than the input: 5 bytes become 49.
std::expected<std::string, std::string> protect(std::string_view plain) {
    auto key = get_key(true);
    if (!key) return std::unexpected(key.error());
    std::string out(kMagic);
    std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce.data(), key->data());
    return out + box;
}

std::expected<std::string, std::string> unprotect(std::string_view data) {
    const size_t header = kMagic.size() + crypto_secretbox_NONCEBYTES;
    // The shortest valid input is 4 + 24 + 16 = 44 bytes, an empty text. The check also keeps the
    // subtraction for the plain size below from wrapping around.
    if (!data.starts_with(kMagic) || data.size() < header + crypto_secretbox_MACBYTES)
        return std::unexpected("not protected data");
    auto key = get_key(false);
    if (!key) return std::unexpected(key.error());
    const auto* nonce = reinterpret_cast<const unsigned char*>(data.data() + kMagic.size());
    const auto box = data.substr(header);
    std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
    // The authentication tag is verified before any text is returned; a changed byte, a changed
    // nonce and a wrong key all fail here alike.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   reinterpret_cast<const unsigned char*>(box.data()), box.size(), nonce, key->data()) != 0)
        return std::unexpected("the protected data was changed or belongs to another key");
    return plain;
}

}  // namespace lorvek::platform

// The embedded interface: lookup with its fallbacks, content types, and the page's content policy.
#include "shell/asset_table.hpp"
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

using namespace lorvek::shell;

namespace {

// Two lookups are compared. serve_asset answers every path in the list, using index.html when
// nothing matches, while asset_bytes is strict and returns nothing for a path that names no asset.
TEST(Assets, RequestPathsFallBackToTheSinglePage) {
    const auto table = embedded_asset_table();
    const auto index = asset_bytes(table, "/index.html");
    ASSERT_TRUE(index);
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "index.html"},           {"/", "index.html"},
        {"/index", "index.html"},     {"/index.html", "index.html"},
        {"/settings", "index.html"},  {"/static/a/session/b/pulls", "index.html"},
        {"/_app/version.json", "_app/version.json"},
        {"/_app/version.json/", "_app/version.json"},  // one trailing slash is dropped
        {"/_app/immutable/entry/missing.js", "index.html"},
    };
    // Fallback cases are checked down to the bytes. Even a missing script such as
    // /_app/immutable/entry/missing.js is answered with the page, as text/html, not with an error.
    for (const auto& c : cases) {
        Asset a = serve_asset(table, c.path);
        EXPECT_EQ(a.key, c.key) << c.path;
        if (a.key == "index.html") {
            EXPECT_EQ(a.mime, "text/html");
            EXPECT_EQ(a.bytes, *index);
        }
    }
    EXPECT_EQ(serve_asset(table, "/_app/version.json").mime, "application/json");
    EXPECT_FALSE(asset_bytes(table, "/settings"));
}

TEST(Assets, ContentTypesByExtension) {
    EXPECT_EQ(asset_mime("/_app/immutable/entry/app.CuwqiU4p.js"), "text/javascript");
    EXPECT_EQ(asset_mime("/_app/version.json"), "application/json");
    EXPECT_EQ(asset_mime("/_app/immutable/assets/0.Ab12.css"), "text/css");
    EXPECT_EQ(asset_mime("/index.html"), "text/html");
    EXPECT_EQ(asset_mime("/fonts/barlow.woff2"), "font/woff2");
    // A name without an extension gets the generic binary type.
    EXPECT_EQ(asset_mime("/blob"), "application/octet-stream");
}

TEST(Assets, EveryFileDecompressesAndThePagesCarryThePolicy) {
    const auto table = embedded_asset_table();
    ASSERT_FALSE(table.entries.empty());
    // Counts the .js entries, so that the list of hashes can be held to one per script file below.
    size_t scripts = 0;
    for (const auto& e : table.entries) {
        auto bytes = asset_bytes(table, e.key);
        ASSERT_TRUE(bytes) << e.key;
        EXPECT_EQ(bytes->size(), e.size) << e.key;
        if (e.key.ends_with(".js")) ++scripts;
        if (e.key.ends_with(".html")) {
            EXPECT_NE(bytes->find("http-equiv=\"Content-Security-Policy\""), std::string::npos) << e.key;
        }
    }
    EXPECT_EQ(table.script_hashes.size(), scripts);
    const std::string_view policy = table.content_security_policy;
    for (auto h : table.script_hashes) {
        // A SHA-256 digest is 32 bytes. Base64 turns that into 44 characters, the last of them a
        // single "=" of padding, so a whole quoted source ends in "='".
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
        // The browser reads only the policy text, so a hash that is in the list but not in the
        // policy would leave its script blocked.
        EXPECT_NE(policy.find(h), std::string_view::npos) << h;
    }
    EXPECT_NE(policy.find("frame-src 'none'"), std::string_view::npos);
    EXPECT_NE(policy.find("object-src 'none'"), std::string_view::npos);
    // Here npos is the wanted result: the policy must not contain this word.
    EXPECT_EQ(policy.find("unsafe-eval"), std::string_view::npos);
}

TEST(Permissions, ShellOperationsAreAnsweredOnlyWhenGranted) {
    // The count is exact, so adding or removing a grant means changing this number too.
    EXPECT_EQ(granted_operations().size(), 104u);
    struct Case {
        const char* window;
        const char* uri;
        const char* op;
        bool allowed;
    } cases[] = {
        {"main", "lorvek://app/index.html", "window.minimize", true},
        {"main", "lorvek://app/settings?x=1", "window.toggle_maximize", true},
        {"main", "lorvek://app/", "dialog.open", true},
        {"main", "lorvek://app", "process.restart", true},
        {"main", "lorvek://app/index.html", "window.set_title", false},
        {"main", "lorvek://app/index.html", "window.set_size", false},
        {"main", "lorvek://app/index.html", "window.maximize", false},
        {"main", "lorvek://app/index.html", "process.exit", false},
        {"main", "lorvek://app/index.html", "opener.open_url", false},
        {"main", "lorvek://app/index.html", "dialog.message", false},
        {"main", "lorvek://app/index.html", "global_shortcut.register", false},
        {"other", "lorvek://app/index.html", "window.minimize", false},
        {"main", "https://example.invalid/", "window.minimize", false},
        {"main", "lorvek://app.example/", "window.minimize", false},
        {"main", "lorvek://application/", "window.minimize", false},
        {"main", "lorvek-file://localhost/x.mp4", "window.minimize", false},
    };
    for (const auto& c : cases) {
        // An empty string means granted; otherwise the string is the reason for the refusal.
        const std::string refusal = check_shell_operation(c.window, c.uri, c.op);
        EXPECT_EQ(refusal.empty(), c.allowed) << c.window << " " << c.uri << " " << c.op << ": " << refusal;
        if (!c.allowed) {
            EXPECT_NE(refusal.find("not allowed"), std::string::npos) << refusal;
        }
    }
}

}  // namespace

// The compiled-in application configuration and the embedded asset table.
#include "lib/app_context.h"

#include "nolu/version.h"
#include "support/support.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

namespace nolu {
namespace {

namespace fs = std::filesystem;

// Icon files are looked up under NOLU_SOURCE_DIR, or the current directory when it is unset, so
// the icon tests need one of these to be the source tree.
fs::path source_dir() {
    char const* dir = std::getenv("NOLU_SOURCE_DIR");
    return dir ? dir : ".";
}

// After each replacement the search resumes just past the inserted text, so a replacement that
// contains `from` is not scanned again. For example, "{{a}}/{{a}}" with "{{a}}" replaced by "x"
// becomes "x/x".
std::string replace_all(std::string text, std::string const& from, std::string const& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// An empty AssetTable is enough, because the permission table does not depend on the assets.
TEST(AppContext, PermissionTableGrantsTheSameNinetySevenKeysToBothWindows) {
    AppContext const context = build_app_context(shell::AssetTable {});
    auto const& table = context.permissions;
    EXPECT_EQ(table.size(), 97u);
    std::map<std::string, int> per_facility;
    for (auto const& [key, grants] : table.entries()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(key.starts_with("plugin:"));
        // The facility is the text between the 7-character "plugin:" and the '|'; for example,
        // "plugin:window|set_title" counts toward "window".
        per_facility[key.substr(7, key.find('|') - 7)]++;
        ASSERT_EQ(grants.size(), 1u);
        // Each key has exactly one grant, listing the windows "hud" and "main" in that order, with
        // no webviews, and only for local pages.
        EXPECT_EQ(grants[0].windows, (std::vector<std::string> { "hud", "main" }));
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_TRUE(grants[0].local_pages_only);
        EXPECT_TRUE(table.allows(key, "main"));
        EXPECT_TRUE(table.allows(key, "hud"));
        EXPECT_FALSE(table.allows(key, "other"));
    }
    // These counts add up to 97 (8+4+5+22+8+1+1+12+4+4+28), matching the table size checked above.
    std::map<std::string, int> const expected { { "app", 8 }, { "event", 4 }, { "image", 5 }, { "menu", 22 },
        { "path", 8 }, { "process", 1 }, { "resources", 1 }, { "tray", 12 }, { "updater", 4 }, { "webview", 4 },
        { "window", 28 } };
    EXPECT_EQ(per_facility, expected);
    struct Case {
        char const* key;
        bool granted;
    };
    // Spot checks: restart is granted but exit is not, no autostart key is granted, and set_title
    // is left out while internal_toggle_maximize is kept.
    Case const cases[] = { { "plugin:process|restart", true }, { "plugin:process|exit", false },
        { "plugin:autostart|enable", false }, { "plugin:autostart|disable", false },
        { "plugin:autostart|is_enabled", false }, { "plugin:event|listen", true }, { "plugin:event|unlisten", true },
        { "plugin:updater|check", true }, { "plugin:updater|download_and_install", true },
        { "plugin:resources|close", true }, { "plugin:window|internal_toggle_maximize", true },
        { "plugin:window|set_title", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(table.allows(c.key, "main"), c.granted);
        EXPECT_EQ(table.allows(c.key, "hud"), c.granted);
    }
    // The catalogue offers what the grant leaves out.
    bool offers_exit = false;
    // The catalogue lists permission sets by name, including sets that the grant does not use.
    for (auto const& set : context.permission_catalogue) offers_exit = offers_exit || set.name == "process:allow-exit";
    EXPECT_TRUE(offers_exit);
}

TEST(AppContext, IdentityAndTheMainWindow) {
    AppContext const context = build_app_context(shell::AssetTable {});
    EXPECT_EQ(context.product_name, "NOLU");
    EXPECT_EQ(context.version, "0.1.7");
    // The version must agree with the APP_VERSION macro from the version header, as well as with
    // the literal above.
    EXPECT_EQ(context.version, std::string(APP_VERSION));
    EXPECT_EQ(context.identifier, "com.nolu.app");
    EXPECT_FALSE(context.content_security_policy);
    EXPECT_EQ(context.package.name, "NOLU");
    EXPECT_EQ(context.package.version.major, 0u);
    EXPECT_EQ(context.package.version.minor, 1u);
    EXPECT_EQ(context.package.version.patch, 7u);
    EXPECT_EQ(context.package.description, "NOLU - ローカル音声入力アプリ");
    EXPECT_EQ(context.package.package_name, "nolu");
    EXPECT_EQ(context.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(context.bundle.icons,
        (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico" }));
    // Each icon path must exist under source_dir(), so the test fails when it is run from a folder
    // without the icons.
    for (auto const& icon : context.bundle.icons) EXPECT_TRUE(fs::exists(source_dir() / icon)) << icon;
    EXPECT_EQ(context.bundle.licence, "Proprietary");

    ASSERT_EQ(context.windows.size(), 1u);
    auto const& main = context.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "NOLU");
    EXPECT_EQ(main.inner_size.width, 900);
    EXPECT_EQ(main.inner_size.height, 640);
    // The minimum size is optional and must be set here, while the position must stay unset so the
    // window is placed by the system.
    ASSERT_TRUE(main.min_inner_size);
    EXPECT_EQ(main.min_inner_size->width, 620);
    EXPECT_EQ(main.min_inner_size->height, 460);
    EXPECT_FALSE(main.position);
    EXPECT_TRUE(main.resizable && main.decorations && main.focus && main.visible);
    EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar);
}

TEST(AppContext, DefaultIconIsThePixelsOfTheSmallIconFile) {
    AppContext const context = build_app_context(shell::AssetTable {});
    auto const& icon = context.default_window_icon;
    // 32 x 32 pixels at four RGBA bytes each gives 4096 bytes, and each row is 32 x 4 = 128 bytes.
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file((source_dir() / "icons/32x32.png").c_str(), &error);
    ASSERT_TRUE(png) << (error ? error->message : "");
    // An alpha channel makes the PNG's pixels four bytes each, the same layout as icon.rgba, so
    // raw rows can be compared.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
    int const stride = gdk_pixbuf_get_rowstride(png);
    guchar const* pixels = gdk_pixbuf_read_pixels(png);
    // Rows are compared one at a time because the pixbuf row stride can be larger than 128 bytes,
    // while icon.rgba is packed with no padding.
    for (int row = 0; row < 32; ++row)
        ASSERT_EQ(std::memcmp(pixels + row * stride, icon.rgba.data() + row * 128, 128), 0) << "row " << row;
    g_object_unref(png);
}

TEST(AppContext, UpdaterEndpointAndPublicKey) {
    AppContext const context = build_app_context(shell::AssetTable {});
    // The updater settings have exactly three keys: dialog, endpoints and pubkey.
    auto const& updater = context.plugins.at("updater");
    EXPECT_EQ(updater.size(), 3u);
    EXPECT_EQ(updater.at("dialog"), false);
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    std::string endpoint = updater.at("endpoints")[0];
    ASSERT_TRUE(endpoint.starts_with("https://"));
    // The placeholders are filled in the way the updater would fill them, so the tail becomes
    // /api/update/linux/x86_64/0.1.7.
    endpoint = replace_all(replace_all(replace_all(endpoint, "{{target}}", "linux"), "{{arch}}", "x86_64"),
        "{{current_version}}", "0.1.7");
    EXPECT_TRUE(endpoint.ends_with("/api/update/linux/x86_64/0.1.7")) << endpoint;
    EXPECT_EQ(endpoint.substr(8).find('/'), endpoint.substr(8).find("/api/update/"));

    std::string const pubkey = updater.at("pubkey");
    EXPECT_EQ(pubkey.size(), 152u);
    gsize size = 0;
    guchar* decoded = g_base64_decode(pubkey.c_str(), &size);
    std::string const file(reinterpret_cast<char*>(decoded), size);
    g_free(decoded);
    // A minisign public-key file: a comment line, then the key line.
    ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
    auto const first_end = file.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    std::string const key_line = file.substr(first_end + 1);
    // The key line is 56 base64 characters plus a newline; 56 characters decode to 56 / 4 x 3 = 42
    // bytes.
    ASSERT_EQ(key_line.size(), 57u) << key_line;
    EXPECT_TRUE(key_line.starts_with("RW"));
    EXPECT_TRUE(key_line.ends_with("\n"));
    guchar* key = g_base64_decode(key_line.substr(0, 56).c_str(), &size);
    EXPECT_EQ(size, 42u);  // "Ed", the key id, the Ed25519 key
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 2), "Ed");
    g_free(key);
}

// Every entry must be found by its own path as the same object, and must decode.
TEST(AssetTable, TheEmbeddedBuildHasItsSixFilesAndThePageNamesThem) {
    shell::AssetTable const table = make_asset_table();
    EXPECT_EQ(table.entries().size(), 6u);
    for (auto const& asset : table.entries()) {
        SCOPED_TRACE(std::string(asset.path));
        EXPECT_EQ(table.find(asset.path), &asset);
        EXPECT_TRUE(shell::decode_asset(asset));
    }
    shell::Asset const* index = table.find("/index.html");
    ASSERT_TRUE(index);
    // Lookup drops the query and fragment and maps "/" to the index page. It is case-sensitive and
    // needs the leading slash, so none of the next five paths match.
    for (auto path : { "/", "/index.html#hud", "/index.html?x=1#y" }) EXPECT_EQ(table.find(path), index) << path;
    for (auto path : { "/index.htm", "/INDEX.HTML", "index.html", "/assets/", "/missing.js" })
        EXPECT_EQ(table.find(path), nullptr) << path;

    auto page = shell::decode_asset(*index);
    ASSERT_TRUE(page);
    int referenced = 0;
    // Each match of ="/assets/ is an attribute value; at + 2 skips the '="' to start the path, and
    // the path ends at the next quote.
    for (auto at = page->find("=\"/assets/"); at != std::string::npos; at = page->find("=\"/assets/", at + 1)) {
        std::string const path = page->substr(at + 2, page->find('"', at + 2) - (at + 2));
        EXPECT_TRUE(table.find(path)) << path;
        ++referenced;
    }
    EXPECT_GE(referenced, 2) << "the page loads its script and stylesheet from the table";

    std::map<std::string, int> types;
    for (auto const& asset : table.entries()) types[std::string(shell::mime_type_for(asset.path))]++;
    EXPECT_EQ(types, (std::map<std::string, int> { { "image/png", 1 }, { "text/css", 1 }, { "text/html", 1 }, { "text/javascript", 3 } }));
}

// indexed builds its lookup slots at run time; 200 generated paths check that there are no missed
// or false hits.
TEST(AssetTable, RunTimeIndexFindsEveryEntryAndNothingElse) {
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) paths.push_back("/assets/file-" + std::to_string(i) + ".js");
    std::vector<shell::Asset> entries;
    for (auto const& path : paths) entries.push_back({ path, "", 0 });
    auto const table = shell::AssetTable::indexed(entries);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(table.find(paths[i]));
        EXPECT_EQ(table.find(paths[i])->path, paths[i]);
    }
    EXPECT_EQ(table.find("/assets/file-200.js"), nullptr);
    // At least two slots per entry keeps the table at most half full.
    EXPECT_GE(table.slots().size(), 2 * paths.size());
}

}
}

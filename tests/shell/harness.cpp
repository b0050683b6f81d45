/*
 * Builds what the shell tests share: brotli-compressed asset tables made from plain files, a test
 * page that loads the bridge, a small default window, a step runner on the GLib main loop, and the
 * harness itself. ShellHarness::run installs a command handler and a timeout, then hands control
 * to shell::run until something requests an exit. The handler serves test_report and test_done
 * itself and passes every other command to the test's commands. Reports are kept in arrival order,
 * and the harness answers lookups from the newest one.
 */
#include "harness.h"

#include "lib/app_context.h"

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <memory>

namespace nolu::test {
namespace {

// Compresses at quality 5 into a buffer sized by the encoder's worst-case bound plus some slack,
// then trims it to the size the encoder wrote.
std::string brotli(std::string const& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
        reinterpret_cast<std::uint8_t const*>(plain.data()), &size, reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Holds the compressed bytes and the base table. The returned table keeps this object through its
// shared pointer, so entries built from these strings stay valid as long as the table does.
struct Storage {
    std::vector<std::pair<std::string, std::string>> files;  // path, compressed
    shell::AssetTable base;
};

}

shell::AssetTable make_test_assets(std::map<std::string, std::string> const& plain, shell::AssetTable const* base) {
    auto storage = std::make_shared<Storage>();
    if (base) storage->base = *base;
    storage->files.reserve(plain.size());
    for (auto const& [path, bytes] : plain) storage->files.emplace_back(path, brotli(bytes));
    std::vector<shell::Asset> entries;
    // Base entries come first, minus any path the plain files replace. This lets a test page
    // override an embedded file such as /index.html.
    if (base)
        for (auto const& asset : base->entries())
            if (!plain.contains(std::string(asset.path))) entries.push_back(asset);
    std::size_t i = 0;
    // Walks plain in the same sorted order as the first loop, so files[i] is the compressed copy
    // of this path. The recorded size is the uncompressed length.
    for (auto const& [path, bytes] : plain) {
        auto const& stored = storage->files[i++];
        entries.push_back({ stored.first, stored.second, bytes.size() });
    }
    return shell::AssetTable::indexed(std::move(entries), storage);
}

std::map<std::string, std::string> test_page_files(std::string const& script, std::string const& page) {
    // The bridge script is read from the source tree named by NOLU_SOURCE_DIR, or from the working
    // directory when that variable is unset.
    char const* source = std::getenv("NOLU_SOURCE_DIR");
    std::string const bridge = read_file(fs::path(source ? source : ".") / "tests/shell/pages/bridge.js");
    return {
        { page, "<!doctype html><html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"/test.js\"></script>"
                "</head><body></body></html>" },
        { "/bridge.js", bridge },
        { "/test.js", script },
    };
}

shell::WindowDescriptor test_window(std::string label, std::string page) {
    shell::WindowDescriptor window;
    window.label = std::move(label);
    window.page = std::move(page);
    window.title = window.label;
    window.inner_size = { 320, 240 };
    return window;
}

Steps::Steps(std::vector<std::function<bool()>> steps) : m_steps(std::move(steps)) {
    // Every 20 ms, runs as many consecutive steps as return true, so several steps can finish in
    // one tick. Once all have finished, it asks the shell to exit with 0.
    g_timeout_add(20, [](gpointer self) -> gboolean {
        auto& steps = *static_cast<Steps*>(self);
        while (steps.m_next < steps.m_steps.size() && steps.m_steps[steps.m_next]()) ++steps.m_next;
        if (steps.m_next < steps.m_steps.size()) return G_SOURCE_CONTINUE;
        shell::request_exit(0);
        return G_SOURCE_REMOVE;
    }, this);
}

ShellHarness::ShellHarness() {
    // The web process sandbox needs user namespaces, which test containers often lack.
    m_env.set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    m_env.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    m_env.set("GDK_BACKEND", "x11");
    m_env.set("NO_AT_BRIDGE", "1");
}

int ShellHarness::run(shell::Config config, shell::RunHooks hooks, std::chrono::seconds timeout) {
    // An empty permission table is replaced by the application's own, built here from an empty
    // asset table.
    if (config.permissions.size() == 0) config.permissions = build_app_context(shell::AssetTable {}).permissions;
    shell::set_command_handler([this](shell::Invocation& invocation) {
        if (invocation.command == "test_report") {
            m_reports.push_back({ invocation.window, invocation.args.value("name", ""), invocation.args.value("value", shell::Json()) });
            invocation.responder.resolve(nullptr);
            return true;
        }
        if (invocation.command == "test_done") {
            invocation.responder.resolve(nullptr);
            // Only the call that brings the count up to expected_done ends the loop; any further
            // calls are still answered.
            if (++m_done == expected_done) shell::request_exit(0);
            return true;
        }
        return commands ? commands(invocation) : false;
    });
    auto* timed_out = &m_timed_out;
    // On timeout, the flag is set and the shell is asked to exit with 124, so run returns nonzero.
    g_timeout_add_seconds(static_cast<guint>(timeout.count()), [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        shell::request_exit(124);
        return G_SOURCE_REMOVE;
    }, timed_out);
    return shell::run(std::move(config), std::move(hooks));
}

// Searches from the newest report backwards, so a name reported several times yields its last
// value.
std::optional<shell::Json> ShellHarness::report(std::string const& window, std::string const& name) const {
    for (auto it = m_reports.rbegin(); it != m_reports.rend(); ++it)
        if (it->window == window && it->name == name) return it->value;
    return std::nullopt;
}

}

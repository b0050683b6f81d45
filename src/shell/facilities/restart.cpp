// Starting the program anew: the name is given up first, so the new process becomes the
// instance instead of handing its start to this one; a start that fails takes it back.
#include "facilities.h"

#include "core/log.h"

#include <glib.h>

namespace nolu::shell {

Result<void> start_replacement(SingleInstance* instance, std::filesystem::path const& program,
    std::vector<std::string> const& args) {
    if (instance)
        instance->release();
    std::vector<std::string> argv_text { program.string() };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Without DO_NOT_REAP_CHILD GLib forks twice, so the new program is nobody's child here.
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string text = error->message;
        g_error_free(error);
        if (instance) {
            if (auto reclaimed = instance->reclaim(); !reclaimed)
                log::warn("[startup] 多重起動の防止を戻せません: {}", reclaimed.error().message);
        }
        return Error { "再起動できません: " + text };
    }
    return {};
}

}

// Starts the shell with the application's configuration and the embedded interface, and
// reports when window "main"'s page first calls a command.
#include "lib/app_context.h"
#include "measure.h"

#include <glib.h>

int main() {
    nolu::AppContext context = nolu::build_app_context(nolu::make_asset_table());
    bool reported = false;
    nolu::shell::set_command_handler([&](nolu::shell::Invocation& invocation) {
        if (invocation.window == "main" && !reported) {
            reported = true;
            // Memory is read once the page has settled into its first frame of work.
            nolu::shell::post_to_main([] {
                g_timeout_add(500, [](gpointer) -> gboolean {
                    bench::print_result();
                    nolu::shell::request_exit(0);
                    return G_SOURCE_REMOVE;
                }, nullptr);
            });
            std::printf("first_call_ns=%lld\n", static_cast<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count()));
            std::fflush(stdout);
        }
        return false;
    });
    return nolu::shell::run(nolu::shell_config(context));
}

// The `submit_report` command body.
#include "report/report.h"

#include "audio/recorder/recorder.h"
#include "download/download.h"
#include "engine/engine.h"

namespace nolu::report {

Result<std::string> submit_report(AppState const& state, Report const& report, std::string_view stamp,
    std::string const& created_at) {
    // The destination is fixed here: the reports folder, the download module's API base and the
    // default timeout.
    Destination destination { reports_dir(), download::api_base(), REQUEST_TIMEOUT };
    std::optional<storage::Diagnostics> diagnostics;
    // Diagnostics are gathered only when the report asks. One settings copy supplies both model
    // and language, so they match.
    if (report.include_diagnostics) {
        Settings const settings = state.settings->copy();
        diagnostics = storage::collect_diagnostics(engine::backend_label(settings.model), settings.model,
            settings.language, audio::read_device_name(*state.recorder));
    }
    return save_and_send(report, stamp, created_at, diagnostics, destination);
}

}

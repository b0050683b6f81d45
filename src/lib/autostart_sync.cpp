/*
 * Brings login autostart in line with the wanted setting. It changes autostart only when the
 * current state differs from the wanted one or cannot be read at all. Each outcome is logged, and
 * a failed change is also recorded in the event log.
 */
#include "lib/lib.h"
#include "lib/startup_internal.h"

#include "core/log.h"
#include "storage/event_log.h"

namespace nolu::app {

void sync_autostart(shell::Autostart const& autostart, bool wanted) {
    if (auto enabled = autostart.is_enabled(); !enabled)
        log::warn("[autostart] 状態を取得できません: {}", enabled.error().message);
    else if (*enabled == wanted)
        return;
    auto changed = wanted ? autostart.enable() : autostart.disable();
    if (changed) {
        log::info("[autostart] {}", wanted ? "登録しました" : "解除しました");
        return;
    }
    log::warn("[autostart] 変更に失敗: {}", changed.error().message);
    storage::record_event(fmt::format("autostart: 変更に失敗 {}", changed.error().message));
}

// Does nothing when startup holds no autostart handle.
void sync_autostart(bool wanted) {
    if (auto const* autostart = startup().autostart.get())
        sync_autostart(*autostart, wanted);
}

}

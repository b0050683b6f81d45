// WebDriver automation for test builds: with NOLU_AUTOMATION compiled in and "--automation" on
// the command line, the web context accepts a driver's session and hands it the windows' views.
#include "internal.h"

#include "core/log.h"

#include <algorithm>

namespace nolu::shell {
namespace {

constexpr char const AUTOMATION_ARG[] = "--automation";

bool g_automation = false;

#ifdef NOLU_AUTOMATION
// The session's new browsing context is the first configured window, which already exists.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
    auto const& windows = state().config.windows;
    WindowRecord* record = windows.empty() ? nullptr : find_window(windows.front().label);
    return record ? record->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_get_prgname() ? g_get_prgname() : "nolu");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
    log::info("[shell] 自動操作のセッションを開始しました");
}
#endif

}

void request_automation(std::vector<std::string> const& args) {
    if (std::find(args.begin(), args.end(), AUTOMATION_ARG) == args.end()) return;
#ifdef NOLU_AUTOMATION
    g_automation = true;
#else
    log::warn("[shell] このビルドは自動操作に対応していません: {} を無視します", AUTOMATION_ARG);
#endif
}

bool automation_enabled() { return g_automation; }

void setup_automation(WebKitWebContext* context) {
#ifdef NOLU_AUTOMATION
    if (!g_automation) return;
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
#else
    (void)context;
#endif
}

}

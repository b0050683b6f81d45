import { useEffect, useMemo, useState } from "react";
import logo from "../assets/logo.png";
import { getSettings, openPrivacySettings, platformWarning, setupStatus } from "../commands";
import { onRecordingChanged, onSettingsChanged, onStatus, onTranscription } from "../events";
import { pageLanguage, translate, type Translate } from "../i18n";
import { useNativeEvent } from "../nativeEvents";
import { useTheme } from "../theme";
import type { Settings } from "../types";
import { HistoryScreen } from "./HistoryScreen";
import { HomeScreen } from "./HomeScreen";
import { ReportScreen } from "./ReportScreen";
import { SettingsScreen } from "./SettingsScreen";
import { SetupScreen } from "./SetupScreen";
import { StatusPill } from "./StatusPill";

export type TabId = "home" | "settings" | "history" | "report" | "setup";

export const TABS: { id: TabId; caption: string }[] = [
  { id: "home", caption: "tab_home" },
  { id: "settings", caption: "tab_settings" },
  { id: "history", caption: "tab_history" },
  { id: "report", caption: "tab_report" },
  { id: "setup", caption: "tab_setup" },
];

// The main window: title bar, warning bar, tab bar and the screen of the current tab. It holds
// the one copy of the settings that every screen shows and changes.
export function MainWindow() {
  const [tab, setTab] = useState<TabId>("home");
  const [recording, setRecording] = useState(false);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [lastText, setLastText] = useState("");
  const [status, setStatus] = useState("");
  const [warning, setWarning] = useState("");

  const language = settings?.ui_language ?? "ja";
  const t = useMemo(() => translate(language), [language]);
  useTheme(settings?.theme);
  useEffect(() => {
    document.documentElement.lang = pageLanguage(language);
  }, [language]);

  useNativeEvent(onRecordingChanged, (payload) => setRecording(payload === true));
  useNativeEvent(onTranscription, (payload) => {
    setLastText(typeof payload === "string" ? payload : "");
    setStatus("");
  });
  useNativeEvent(onStatus, (payload) => setStatus(typeof payload === "string" ? payload : ""));
  useNativeEvent(onSettingsChanged, (payload) => {
    if (payload && typeof payload === "object") setSettings(payload);
  });

  useEffect(() => {
    setupStatus()
      .then((answer) => {
        if (!answer.engine_ready || !answer.model_ready) setTab("setup");
      })
      .catch((error) => console.error(`setup_status: ${error}`));
    platformWarning()
      .then((text) => setWarning(typeof text === "string" ? text : ""))
      .catch((error) => console.error(`platform_warning: ${error}`));
    getSettings()
      .then(setSettings)
      .catch((error) => console.error(`get_settings: ${error}`));
  }, []);

  return (
    <div className="app">
      <header className="titlebar">
        <div className="brand">
          <img className="brand-mark" src={logo} alt="" width={26} height={26} />
          NOLU
        </div>
        <StatusPill recording={recording} t={t} />
      </header>
      {warning && (
        <div className="platform-warning">
          <span>{warning}</span>
          <button className="link" onClick={() => openPrivacySettings("input-monitoring").catch(() => {})}>
            {t("platform_open_settings")}
          </button>
        </div>
      )}
      <nav className="tabs">
        {TABS.map(({ id, caption }) => (
          <button key={id} data-tab={id} className={id === tab ? "active" : undefined} onClick={() => setTab(id)}>
            {t(caption)}
          </button>
        ))}
      </nav>
      <main className="content">
        <TabScreen
          tab={tab}
          recording={recording}
          settings={settings}
          lastText={lastText}
          status={status}
          t={t}
          onSaved={setSettings}
          onReady={() => setTab("home")}
        />
      </main>
    </div>
  );
}

interface ScreenProps {
  tab: TabId;
  recording: boolean;
  settings: Settings | null;
  lastText: string;
  status: string;
  t: Translate;
  onSaved: (settings: Settings) => void;
  onReady: () => void;
}

function TabScreen({ tab, recording, settings, lastText, status, t, onSaved, onReady }: ScreenProps) {
  switch (tab) {
    case "home":
      return <HomeScreen recording={recording} settings={settings} lastText={lastText} status={status} t={t} />;
    case "settings":
      return <SettingsScreen settings={settings} t={t} onSaved={onSaved} />;
    case "history":
      return <HistoryScreen t={t} />;
    case "report":
      return <ReportScreen t={t} />;
    case "setup":
      return <SetupScreen t={t} onReady={onReady} />;
  }
}

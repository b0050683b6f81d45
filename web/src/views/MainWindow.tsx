import { useEffect, useState } from "react";
import logo from "../assets/logo.png";
import { getSettings } from "../commands";
import { onSettingsChanged } from "../events";
import { useNativeEvent } from "../nativeEvents";
import { useTheme } from "../theme";
import type { Settings } from "../types";
import { UpdateCheck } from "./UpdateCheck";

// The frame of the main window: title bar and the theme of the current settings.
// The tabs and their screens fill the content area.
export function MainWindow() {
  const [settings, setSettings] = useState<Settings | null>(null);
  useTheme(settings?.theme);
  useNativeEvent(onSettingsChanged, setSettings);
  useEffect(() => {
    getSettings()
      .then(setSettings)
      .catch((error) => console.error(`get_settings: ${error}`));
  }, []);

  return (
    <div className="app">
      <header className="titlebar">
        <div className="brand">
          <img className="brand-mark" src={logo} alt="" />
          NOLU
        </div>
      </header>
      <main className="content">
        <div className="panel">
          <UpdateCheck />
        </div>
      </main>
    </div>
  );
}

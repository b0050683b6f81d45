import { useEffect, useState } from "react";
import { appVersion } from "../commands";
import { loadProcess, loadUpdater } from "../lazy";
import type { Update } from "../updater";

type Phase = "idle" | "checking" | "found" | "none" | "installing";

// A bare update check for the main window until its update box takes this place.
export function UpdateCheck() {
  const [phase, setPhase] = useState<Phase>("idle");
  const [current, setCurrent] = useState("");
  const [update, setUpdate] = useState<Update | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    appVersion()
      .then(setCurrent)
      .catch((reason) => console.error(`app_version: ${reason}`));
  }, []);

  const check = async () => {
    setPhase("checking");
    setError("");
    try {
      const found = await (await loadUpdater()).check();
      setUpdate(found);
      setPhase(found ? "found" : "none");
    } catch (reason) {
      setError(String(reason));
      setPhase("idle");
    }
  };

  const install = async () => {
    if (!update) return;
    setPhase("installing");
    setError("");
    try {
      await update.downloadAndInstall();
      await (await loadProcess()).relaunch();
    } catch (reason) {
      setError(String(reason));
      setPhase("found");
    }
  };

  return (
    <div className="update-box">
      {current && <span className="field-note">v{current}</span>}
      <div className="report-actions">
        {phase === "found" && update ? (
          <button className="primary" onClick={install}>
            v{update.version}
          </button>
        ) : (
          <button className="primary" onClick={check} disabled={phase === "checking" || phase === "installing"}>
            更新を確認
          </button>
        )}
        {phase === "none" && <span className="muted small">最新版です</span>}
      </div>
      {error && <p className="error small">{error}</p>}
    </div>
  );
}

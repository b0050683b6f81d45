import { useEffect, useState } from "react";
import { appVersion } from "../commands";
import type { Translate } from "../i18n";
import { loadProcess, loadUpdater } from "../lazy";
import type { Update } from "../updater";
import { errorText } from "./errorText";

type Phase = "idle" | "checking" | "found" | "none" | "installing";

// The program's version, the update check and the install that ends in a restart.
export function UpdateBox({ t }: { t: Translate }) {
  const [phase, setPhase] = useState<Phase>("idle");
  const [current, setCurrent] = useState("");
  const [update, setUpdate] = useState<Update | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    appVersion()
      .then(setCurrent)
      .catch((reason) => console.error(`app_version: ${errorText(reason)}`));
  }, []);

  const check = async () => {
    setPhase("checking");
    setError("");
    try {
      const found = await (await loadUpdater()).check();
      setUpdate(found);
      setPhase(found ? "found" : "none");
    } catch (reason) {
      setError(errorText(reason));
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
      setError(errorText(reason));
      setPhase("found");
    }
  };

  const isWaiting = phase === "checking" || phase === "installing";
  const checkCaption =
    phase === "checking" ? t("update_checking") : phase === "installing" ? t("update_installing") : t("update_check");
  return (
    <div className="update-box">
      <span className="field-label">{t("update_title")}</span>
      {current && <span className="field-note">{`${t("update_current")} v${current}`}</span>}
      <div className="report-actions">
        {phase === "found" && update ? (
          <button className="primary" onClick={install}>
            {`${t("update_install")} (v${update.version})`}
          </button>
        ) : (
          <button data-testid="update-check" disabled={isWaiting} onClick={check}>
            {checkCaption}
          </button>
        )}
        {phase === "none" && <span className="field-note">{t("update_latest")}</span>}
      </div>
      {error && <p className="error small">{error}</p>}
      <p className="field-note copyright">{t("copyright")}</p>
    </div>
  );
}

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { downloadEngine, downloadModel, modelCatalog, setupStatus } from "../commands";
import { onDownloadProgress } from "../events";
import type { Translate } from "../i18n";
import { useNativeEvent } from "../nativeEvents";
import type { DownloadProgress, ModelInfo, SetupStatus } from "../types";
import { errorText } from "./errorText";
import { runningDownload, startDownload } from "./runningDownload";

const MIB = 1048576;
const megabytes = (bytes: number) => Math.round(bytes / MIB);

// The bar stays inside its track: the percent passes 100 when the server announced too little.
function barWidth(percent: number): string {
  const held = Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;
  return `${held}%`;
}

function ProgressBox({ progress }: { progress: DownloadProgress }) {
  return (
    <div className="progress-box card">
      <div className="progress-label">
        {`${progress.label} — ${progress.percent}%`}
        {progress.total > 0 && (
          <span className="field-note">{` ${megabytes(progress.received)} / ${megabytes(progress.total)} MB`}</span>
        )}
      </div>
      <div className="progress-track">
        <div className="progress-bar" style={{ width: barWidth(progress.percent) }} />
      </div>
    </div>
  );
}

function Badge({ done, step }: { done: boolean; step: string }) {
  return <span className={done ? "badge ok" : "badge"}>{done ? "✓" : step}</span>;
}

// Where a download's progress and error show: beside the button that started it, so the 900×640
// window shows them without scrolling. A refresh's error has no button and shows under the intro.
const ENGINE = "engine";
const MODELS = "models";
const TOP = "top";
const modelPlace = (name: string) => `model:${name}`;
const progressPlace = (progress: DownloadProgress) =>
  progress.kind === "model" ? modelPlace(progress.label) : ENGINE;

// The progress and the error of one place; brought into view when it appears or its error changes.
function Feedback({ progress, error }: { progress: DownloadProgress | null; error: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);
  return (
    <div className="setup-feedback" ref={box}>
      {progress && <ProgressBox progress={progress} />}
      {error && <p className="error small">{error}</p>}
    </div>
  );
}

// The Models tab: the recognition engine and a speech model, downloaded by the native side with
// a live progress line. It hands over to Home when both become ready while it is shown.
export function SetupScreen({ t, onReady }: { t: Translate; onReady: () => void }) {
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [catalog, setCatalog] = useState<ModelInfo[]>([]);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState({ text: "", place: TOP });
  // The place of the action under way or last run in this showing.
  const [actionPlace, setActionPlace] = useState<string | null>(null);
  const isShown = useRef(false);
  // Readiness of the last status seen in this showing; null until one arrives.
  const wasReady = useRef<boolean | null>(null);
  // Only the newest refresh is taken: one started on focus may overlap one after a download.
  const latestRefresh = useRef(0);
  const latestOnReady = useRef(onReady);
  useLayoutEffect(() => {
    latestOnReady.current = onReady;
  });

  useNativeEvent(onDownloadProgress, setProgress);

  // A user who opens the tab with everything installed stays to add models; only a change to
  // ready while the screen is shown hands over.
  const refresh = async () => {
    const mine = ++latestRefresh.current;
    try {
      const [nextStatus, nextCatalog] = await Promise.all([setupStatus(), modelCatalog()]);
      if (!isShown.current || mine !== latestRefresh.current) return;
      setStatus(nextStatus);
      setCatalog(nextCatalog);
      setError((shown) => (shown.place === TOP ? { text: "", place: TOP } : shown));
      const isReady = nextStatus.engine_ready && nextStatus.model_ready;
      const wasNotReady = wasReady.current === false;
      wasReady.current = isReady;
      if (isReady && wasNotReady) latestOnReady.current();
    } catch (reason) {
      if (isShown.current && mine === latestRefresh.current) setError({ text: errorText(reason), place: TOP });
    }
  };

  const finish = async ({ call, place }: { call: Promise<unknown>; place: string }) => {
    setActionPlace(place);
    try {
      await call;
      if (!isShown.current) return;
      setProgress(null);
      await refresh();
    } catch (reason) {
      if (isShown.current) setError({ text: errorText(reason), place });
    } finally {
      if (isShown.current) setBusy(false);
    }
  };

  useEffect(() => {
    isShown.current = true;
    refresh();
    const pending = runningDownload();
    if (pending) {
      setBusy(true);
      finish(pending);
    }
    // An engine or a model installed from outside (a script, a copied file) shows when the
    // user comes back to the window.
    const refreshWhenSeen = () => {
      if (document.visibilityState === "visible") refresh();
    };
    window.addEventListener("focus", refreshWhenSeen);
    document.addEventListener("visibilitychange", refreshWhenSeen);
    return () => {
      isShown.current = false;
      window.removeEventListener("focus", refreshWhenSeen);
      document.removeEventListener("visibilitychange", refreshWhenSeen);
    };
  }, []); // refresh and finish read only refs and state setters

  const run = (download: () => Promise<unknown>, place: string) => {
    if (busy || runningDownload()) return;
    setBusy(true);
    setError({ text: "", place });
    finish(startDownload(download, place));
  };

  if (!status) {
    return (
      <div className="panel setup">
        <p className="muted">{t("loading")}</p>
      </div>
    );
  }

  // A place without a row of its own (a model missing from the list) shows under the list.
  const placed = (place: string) =>
    place.startsWith("model:") && !catalog.some((model) => modelPlace(model.name) === place) ? MODELS : place;
  const progressAt = progress && placed(actionPlace ?? progressPlace(progress));
  const errorAt = error.text ? placed(error.place) : null;
  const feedback = (place: string) =>
    (progressAt === place || errorAt === place) && (
      <Feedback progress={progressAt === place ? progress : null} error={errorAt === place ? error.text : ""} />
    );

  const engineNote = !status.engine_ready
    ? t("setup_engine_note")
    : status.gpu_ready
      ? t("setup_engine_gpu_ready")
      : t("setup_engine_cpu_ready");
  const offersGpu = status.engine_ready && status.gpu_pack_available && !status.gpu_ready;

  return (
    <div className="panel setup">
      <h2 className="setup-title">{t("setup_title")}</h2>
      <p className="muted small">{t("setup_intro")}</p>
      {feedback(TOP)}

      <div className="setup-step card" data-testid="setup-engine">
        <div className="setup-step-head">
          <Badge done={status.engine_ready} step="1" />
          <div>
            <div className="setup-step-title">{t("setup_engine")}</div>
            <span className="field-note">{engineNote}</span>
          </div>
        </div>
        {!status.engine_ready && (
          <div className="setup-actions">
            <button className="primary" disabled={busy} onClick={() => run(() => downloadEngine(false), ENGINE)}>
              {t("setup_get_cpu")}
            </button>
          </div>
        )}
        {offersGpu && (
          <div className="setup-actions">
            <button data-testid="setup-get-gpu" disabled={busy} onClick={() => run(() => downloadEngine(true), ENGINE)}>
              {t("setup_get_gpu")}
            </button>
            <span className="field-note">{t("setup_gpu_note")}</span>
          </div>
        )}
        {feedback(ENGINE)}
      </div>

      <div className="setup-step card" data-testid="setup-model">
        <div className="setup-step-head">
          <Badge done={status.model_ready} step="2" />
          <div>
            <div className="setup-step-title">{t("setup_model")}</div>
            <span className="field-note">{t("setup_model_note")}</span>
          </div>
        </div>
        <ul className="model-list">
          {catalog.map((model) => (
            <li key={model.name} data-testid={`model-${model.name}`}>
              <span className="model-label">{model.label}</span>
              <span className="field-note">{`約 ${model.size_mb} MB`}</span>
              {model.installed ? (
                <span className="tag">{t("setup_installed")}</span>
              ) : (
                <button
                  data-testid="setup-download"
                  disabled={busy}
                  onClick={() => run(() => downloadModel(model.name), modelPlace(model.name))}
                >
                  {t("setup_download")}
                </button>
              )}
              {feedback(modelPlace(model.name))}
            </li>
          ))}
        </ul>
        {feedback(MODELS)}
      </div>

      <p className="muted small privacy-note">{t("setup_license_note")}</p>
    </div>
  );
}

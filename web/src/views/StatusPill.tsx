import type { Translate } from "../i18n";

// The recording indicator of the title bar.
export function StatusPill({ recording, t }: { recording: boolean; t: Translate }) {
  return (
    <div className={recording ? "status rec" : "status"}>
      <span className="dot" />
      {t(recording ? "status_recording" : "status_idle")}
    </div>
  );
}

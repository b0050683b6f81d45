import { useRef } from "react";
import type { Translate } from "../i18n";
import { usePulse } from "../pulse";

const PULSE_MS = 1000;

// The recording indicator of the title bar.
export function StatusPill({ recording, t }: { recording: boolean; t: Translate }) {
  const dot = useRef<HTMLSpanElement>(null);
  usePulse(dot, PULSE_MS, recording);
  return (
    <div className={recording ? "status rec" : "status"}>
      <span className="dot" ref={dot} />
      {t(recording ? "status_recording" : "status_idle")}
    </div>
  );
}

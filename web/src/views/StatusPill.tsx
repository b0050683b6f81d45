import { useRef } from "react";
import type { Translate } from "../i18n";
import { useTimedPulse } from "../pulse";

const PULSE_MS = 1000;
// Each step renders the main page, which nothing else does while recording: six a second.
const PULSE_STEPS = 6;

// The recording indicator of the title bar.
export function StatusPill({ recording, t }: { recording: boolean; t: Translate }) {
  const dot = useRef<HTMLSpanElement>(null);
  useTimedPulse(dot, PULSE_MS, recording, PULSE_STEPS);
  return (
    <div className={recording ? "status rec" : "status"}>
      <span className="dot" ref={dot} />
      {t(recording ? "status_recording" : "status_idle")}
    </div>
  );
}

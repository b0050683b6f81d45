// What the HUD shows, driven by the native side's events. The hide timer lives in the state as
// a request (its duration and a serial); the view arms it and reports its expiry back, so the
// reducer stays pure and a stale expiry is recognised by its serial.
export type HudMode = "idle" | "rec" | "busy";

export interface HideTimer {
  ms: number;
  serial: number;
}

export interface HudState {
  mode: HudMode;
  label: string;
  timer: HideTimer | null;
  serial: number;
}

export type HudEvent =
  | { type: "recording"; recording: boolean }
  | { type: "status"; text: string }
  | { type: "timer"; serial: number };

export const FIRST_LABEL = "認識中…";
export const LONG_STATUSES: readonly string[] = ["認識中…", "AI整形中…"];
export const LONG_TIME_MS = 120_000;
export const SHORT_TIME_MS = 3_000;

export const initialHudState: HudState = { mode: "idle", label: FIRST_LABEL, timer: null, serial: 0 };

const startTimer = (state: HudState, ms: number): Pick<HudState, "timer" | "serial"> => ({
  timer: { ms, serial: state.serial + 1 },
  serial: state.serial + 1,
});

export function hudReducer(state: HudState, event: HudEvent): HudState {
  switch (event.type) {
    case "recording":
      if (event.recording) return { ...state, mode: "rec", timer: null };
      return { ...state, mode: "busy", label: FIRST_LABEL, ...startTimer(state, LONG_TIME_MS) };
    case "status":
      if (event.text === "") return { ...state, mode: state.mode === "rec" ? "rec" : "idle", timer: null };
      return {
        ...state,
        label: event.text,
        mode: state.mode === "rec" ? "rec" : "busy",
        ...startTimer(state, LONG_STATUSES.includes(event.text) ? LONG_TIME_MS : SHORT_TIME_MS),
      };
    case "timer":
      if (state.timer?.serial !== event.serial) return state;
      return { ...state, mode: state.mode === "busy" ? "idle" : state.mode, timer: null };
  }
}

import { useEffect, useReducer, useRef } from "react";
import { listen, type UnlistenFn } from "../bridge";
import {
  BAR_WIDTH,
  drawBars,
  FILL_ID,
  GLOW_COLOUR,
  GLOW_DEVIATION,
  GLOW_ID,
  GLOW_OPACITY,
  GRADIENT,
  type BarElements,
} from "../hud/draw";
import { addLevel, BARS, easeShown, isSettled, newLevels, resetTargets } from "../hud/levels";
import { hudReducer, initialHudState } from "../hud/state";
import { useNativeEvent } from "../nativeEvents";
import { usePulse } from "../pulse";

type Handler = (payload: unknown) => void;
const follow =
  (event: string) =>
  (handler: Handler): Promise<UnlistenFn> =>
    listen<unknown>(event, (record) => handler(record.payload));
const onRecordingChanged = follow("recording-changed");
const onStatus = follow("status");
const onAudioLevel = follow("audio-level");
const PULSE_MS = 1100;
// Each frame drawn costs a render of the page and a repaint of the window; ten a second, as
// often as the levels come (the shell hands them on in batches). A batch draws its frame at once,
// so the page renders as the levels are delivered and not again in between: each render that
// falls apart from the others keeps WebKit's display-refresh clock and the composited HUD's
// frames going on its own. Without levels, the next frame follows after FOLLOW_MS.
const DRAW_MS = 100;
// A batch that comes sooner than this after the last frame leaves its levels to the next one.
const SOONEST_MS = 70;
export const FOLLOW_MS = DRAW_MS + 50;
const FRAME_MS = 1000 / 60;
const BAR_KEYS = Array.from({ length: BARS }, (_, i) => i);

// The HUD window's view: a transparent page that shows the pill while recording (with live level
// bars) and while the recording is worked on (with the status text).
export function HudView() {
  const [state, dispatch] = useReducer(hudReducer, initialHudState);
  const levels = useRef(newLevels());
  const svg = useRef<SVGSVGElement>(null);
  const fill = useRef<SVGLinearGradientElement>(null);
  const rects = useRef<SVGRectElement[]>([]);
  const dot = useRef<HTMLDivElement>(null);

  useNativeEvent(onRecordingChanged, (payload) => {
    if (payload !== true) resetTargets(levels.current);
    dispatch({ type: "recording", recording: payload === true });
  });
  useNativeEvent(onStatus, (payload) => dispatch({ type: "status", text: typeof payload === "string" ? payload : "" }));
  useNativeEvent(onAudioLevel, (payload) => {
    addLevel(levels.current, payload);
    // A frame due shows the dot's step with the bars; while the bars rest, the level shows it.
    if (!wake.current()) pulse.current();
  });

  useEffect(() => {
    if (!state.timer) return;
    const { ms, serial } = state.timer;
    const timer = window.setTimeout(() => dispatch({ type: "timer", serial }), ms);
    return () => window.clearTimeout(timer);
  }, [state.timer]);

  useEffect(() => {
    const root = document.getElementById("root");
    document.body.classList.add("hud-body");
    root?.classList.add("hud-body");
    return () => {
      document.body.classList.remove("hud-body");
      root?.classList.remove("hud-body");
    };
  }, []);

  // Frames run only while the bars move: from the start of a recording, and after each level,
  // until they have settled. A level batch draws at once unless the last frame is younger than
  // SOONEST_MS; without levels a timer waits FOLLOW_MS. The bars are eased once for every
  // display frame that passed since the last frame, so they move as fast as when drawn at every
  // frame. Nothing on the page asks for animation frames.
  const isRecording = state.mode === "rec";
  const pulse = usePulse(dot, PULSE_MS, isRecording);
  // Asks for a frame unless the bars have settled; true when one is due.
  const wake = useRef<() => boolean>(() => false);
  useEffect(() => {
    if (!isRecording) return;
    let timer = 0;
    let last: number | null = null;
    const draw = () => {
      timer = 0;
      if (!svg.current || !fill.current) return;
      const elements: BarElements = { svg: svg.current, fill: fill.current, rects: rects.current };
      const now = performance.now();
      const frames = last === null ? 1 : Math.max(1, Math.round((now - last) / FRAME_MS));
      for (let i = 0; i < frames; i++) easeShown(levels.current);
      drawBars(elements, levels.current);
      // The dot's pulse moves with the bars, in the same render.
      pulse.current();
      if (isSettled(levels.current)) {
        last = null;
        return;
      }
      last = now;
      timer = window.setTimeout(draw, FOLLOW_MS);
    };
    wake.current = () => {
      if (timer === 0 && isSettled(levels.current)) return false;
      if (timer === 0 || (last !== null && performance.now() - last >= SOONEST_MS)) {
        window.clearTimeout(timer);
        timer = window.setTimeout(draw, 0);
      }
      return true;
    };
    // The first frame draws the bars even when they have settled.
    timer = window.setTimeout(draw, 0);
    return () => {
      window.clearTimeout(timer);
      wake.current = () => false;
    };
  }, [isRecording, pulse]);

  if (state.mode === "rec")
    return (
      <div className="hud">
        <div className="hud-dot" ref={dot} />
        <svg className="hud-canvas" ref={svg}>
          <defs>
            <linearGradient id={FILL_ID} ref={fill} gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="0" y2="0">
              {GRADIENT.map((colour, i) => (
                <stop key={colour} offset={i / (GRADIENT.length - 1)} stopColor={colour} />
              ))}
            </linearGradient>
            <filter id={GLOW_ID} filterUnits="userSpaceOnUse" x="0" y="0" width="100%" height="100%">
              <feDropShadow dx="0" dy="0" stdDeviation={GLOW_DEVIATION} floodColor={GLOW_COLOUR} floodOpacity={GLOW_OPACITY} />
            </filter>
          </defs>
          <g fill={`url(#${FILL_ID})`} filter={`url(#${GLOW_ID})`}>
            {BAR_KEYS.map((i) => (
              <rect
                key={i}
                width={BAR_WIDTH}
                ref={(rect) => {
                  if (rect) rects.current[i] = rect;
                }}
              />
            ))}
          </g>
        </svg>
      </div>
    );
  if (state.mode === "busy")
    return (
      <div className="hud">
        <div className="hud-spinner" />
        <div className="hud-label">{state.label}</div>
      </div>
    );
  return null;
}

import { useEffect, useReducer, useRef } from "react";
import { listen, type UnlistenFn } from "../bridge";
import { playCue } from "../cue";
import { drawBars } from "../hud/draw";
import { addLevel, easeShown, isSettled, newLevels, resetTargets } from "../hud/levels";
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
const onCue = follow("cue");
const PULSE_MS = 1100;
// Each bar drawn costs a repaint of the window; 20 a second keep the meter lively.
const DRAW_MS = 50;

// The HUD window's view: a transparent page that shows the pill while recording (with live level
// bars) and while the recording is worked on (with the status text).
export function HudView() {
  const [state, dispatch] = useReducer(hudReducer, initialHudState);
  const levels = useRef(newLevels());
  const canvas = useRef<HTMLCanvasElement>(null);
  const dot = useRef<HTMLDivElement>(null);

  useNativeEvent(onRecordingChanged, (payload) => {
    if (payload !== true) resetTargets(levels.current);
    dispatch({ type: "recording", recording: payload === true });
  });
  useNativeEvent(onStatus, (payload) => dispatch({ type: "status", text: typeof payload === "string" ? payload : "" }));
  useNativeEvent(onAudioLevel, (payload) => {
    addLevel(levels.current, payload);
    wake.current();
  });
  useNativeEvent(onCue, (payload) => playCue(String(payload)));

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
  // until they have settled. Nothing else on the page asks for frames.
  const frame = useRef(0);
  const isRecording = state.mode === "rec";
  usePulse(dot, PULSE_MS, isRecording);
  const wake = useRef(() => {});
  useEffect(() => {
    if (!isRecording) return;
    let drawn = -Infinity;
    const tick = (now: number) => {
      frame.current = 0;
      const element = canvas.current;
      const context = element?.getContext("2d");
      if (!element || !context) return;
      // Every frame eases the bars; they are drawn at most every DRAW_MS, and once more when settled.
      const isDue = now - drawn >= DRAW_MS;
      if (isDue) {
        drawBars(element, context, levels.current, window.devicePixelRatio || 1);
        drawn = now;
      } else easeShown(levels.current);
      if (!isSettled(levels.current)) frame.current = window.requestAnimationFrame(tick);
      else if (!isDue) {
        drawn = -Infinity;
        frame.current = window.requestAnimationFrame(tick);
      }
    };
    wake.current = () => {
      if (frame.current === 0 && !isSettled(levels.current)) frame.current = window.requestAnimationFrame(tick);
    };
    // The first frame draws the bars even when they have settled.
    frame.current = window.requestAnimationFrame(tick);
    return () => {
      window.cancelAnimationFrame(frame.current);
      frame.current = 0;
      wake.current = () => {};
    };
  }, [isRecording]);

  if (state.mode === "rec")
    return (
      <div className="hud">
        <div className="hud-dot" ref={dot} />
        <canvas className="hud-canvas" ref={canvas} />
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

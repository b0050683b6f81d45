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
// Each frame drawn costs a render of the page and a repaint of the window; ten a second, as
// often as the levels come (the shell hands them on in batches).
export const DRAW_MS = 100;
const FRAME_MS = 1000 / 60;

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
  // until they have settled. Between two drawn frames a timer waits DRAW_MS, and the bars are
  // eased once for every display frame that passed meanwhile, so they move as fast as when
  // drawn at every frame. Nothing else on the page asks for frames.
  const isRecording = state.mode === "rec";
  const drawing = useRef(false);
  const pulse = usePulse(dot, PULSE_MS, isRecording, () => drawing.current);
  const wake = useRef(() => {});
  useEffect(() => {
    if (!isRecording) return;
    let frame = 0;
    let timer = 0;
    let last: number | null = null;
    const draw = (now: number) => {
      frame = 0;
      const element = canvas.current;
      const context = element?.getContext("2d");
      if (!element || !context) return;
      const frames = last === null ? 1 : Math.max(1, Math.round((now - last) / FRAME_MS));
      for (let i = 1; i < frames; i++) easeShown(levels.current);
      drawBars(element, context, levels.current, window.devicePixelRatio || 1);
      // The dot's pulse moves with the bars, in the same render.
      pulse.current?.();
      if (isSettled(levels.current)) {
        drawing.current = false;
        last = null;
        return;
      }
      drawing.current = true;
      last = now;
      timer = window.setTimeout(() => {
        timer = 0;
        frame = window.requestAnimationFrame(draw);
      }, DRAW_MS - FRAME_MS);
    };
    wake.current = () => {
      if (frame === 0 && timer === 0 && !isSettled(levels.current)) frame = window.requestAnimationFrame(draw);
    };
    // The first frame draws the bars even when they have settled.
    frame = window.requestAnimationFrame(draw);
    return () => {
      window.cancelAnimationFrame(frame);
      window.clearTimeout(timer);
      drawing.current = false;
      wake.current = () => {};
    };
  }, [isRecording, pulse]);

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

import { useEffect, useReducer, useRef } from "react";
import { listen, type UnlistenFn } from "../bridge";
import { playCue } from "../cue";
import { drawBars } from "../hud/draw";
import { addLevel, newLevels, resetTargets } from "../hud/levels";
import { hudReducer, initialHudState } from "../hud/state";
import { useNativeEvent } from "../nativeEvents";

type Handler = (payload: unknown) => void;
const follow =
  (event: string) =>
  (handler: Handler): Promise<UnlistenFn> =>
    listen<unknown>(event, (record) => handler(record.payload));
const onRecordingChanged = follow("recording-changed");
const onStatus = follow("status");
const onAudioLevel = follow("audio-level");
const onCue = follow("cue");

// The HUD window's view: a transparent page that shows the pill while recording (with live level
// bars) and while the recording is worked on (with the status text).
export function HudView() {
  const [state, dispatch] = useReducer(hudReducer, initialHudState);
  const levels = useRef(newLevels());
  const canvas = useRef<HTMLCanvasElement>(null);

  useNativeEvent(onRecordingChanged, (payload) => {
    if (payload !== true) resetTargets(levels.current);
    dispatch({ type: "recording", recording: payload === true });
  });
  useNativeEvent(onStatus, (payload) => dispatch({ type: "status", text: typeof payload === "string" ? payload : "" }));
  useNativeEvent(onAudioLevel, (payload) => addLevel(levels.current, payload));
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

  // One frame loop for the page's life; it draws only while the canvas is on the page.
  useEffect(() => {
    let frame = 0;
    const tick = () => {
      const element = canvas.current;
      const context = element?.getContext("2d");
      if (element && context) drawBars(element, context, levels.current, window.devicePixelRatio || 1);
      frame = window.requestAnimationFrame(tick);
    };
    frame = window.requestAnimationFrame(tick);
    return () => window.cancelAnimationFrame(frame);
  }, []);

  if (state.mode === "rec")
    return (
      <div className="hud">
        <div className="hud-dot" />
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

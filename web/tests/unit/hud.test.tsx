import { act, useRef } from "react";
import { createRoot, type Root as ReactRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BAR_WIDTH, drawBars, type BarCanvas } from "../../src/hud/draw";
import { addLevel, BARS, levelOf, newLevels, normalise } from "../../src/hud/levels";
import { PULSE_STEPS, pulseOpacity, usePulse } from "../../src/pulse";
import { DRAW_MS, HudView } from "../../src/views/HudView";
import { installFakeNative, type FakeNative } from "../support/fake-native.js";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("HUD view", () => {
  let fake: FakeNative;
  let container: HTMLElement;
  let root: ReactRoot;
  beforeEach(async () => {
    vi.useFakeTimers();
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    fake = installFakeNative(window);
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    await act(async () => root.render(<HudView />));
    await flush();
    expect(fake.listeners.size).toBe(4);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const flush = () =>
    act(async () => {
      for (let round = 0; round < 4; round++) await vi.advanceTimersByTimeAsync(0);
    });
  const shown = () => {
    if (container.querySelector(".hud .hud-dot + .hud-canvas")) return "rec";
    const label = container.querySelector(".hud .hud-spinner + .hud-label");
    if (label) return `busy ${label.textContent}`;
    return container.innerHTML === "" ? "idle" : `unexpected ${container.innerHTML}`;
  };

  type Step = { rec: boolean } | { status: string } | { wait: number };
  const REC = { rec: true };
  const STOP = { rec: false };
  const wait = (ms: number) => ({ wait: ms });
  const status = (text: string) => ({ status: text });
  // Each row: steps, each followed by what the HUD shows after it.
  const cases: { name: string; steps: [Step, string][] }[] = [
    {
      name: "a recording stop shows 認識中… for 120 s",
      steps: [[REC, "rec"], [STOP, "busy 認識中…"], [wait(119_999), "busy 認識中…"], [wait(1), "idle"]],
    },
    {
      name: "AI整形中… restarts the long timer",
      steps: [[REC, "rec"], [STOP, "busy 認識中…"], [wait(60_000), "busy 認識中…"], [status("AI整形中…"), "busy AI整形中…"], [wait(119_999), "busy AI整形中…"], [wait(1), "idle"]],
    },
    {
      name: "an empty status hides at once",
      steps: [[STOP, "busy 認識中…"], [status(""), "idle"], [wait(200_000), "idle"]],
    },
    {
      name: "an error text shows for 3 s",
      steps: [[STOP, "busy 認識中…"], [status("挿入失敗: xdotool"), "busy 挿入失敗: xdotool"], [wait(2_999), "busy 挿入失敗: xdotool"], [wait(1), "idle"]],
    },
    {
      name: "the correction status is a short one",
      steps: [[status("訂正を認識中…"), "busy 訂正を認識中…"], [wait(3_000), "idle"]],
    },
    {
      name: "statuses while recording wait unseen and the label resets at the stop",
      steps: [[REC, "rec"], [status("訂正を話してください"), "rec"], [status(""), "rec"], [wait(130_000), "rec"], [STOP, "busy 認識中…"]],
    },
    {
      name: "a short status timing out while recording leaves the recording shown",
      steps: [[REC, "rec"], [status("訂正を話してください"), "rec"], [wait(3_000), "rec"], [STOP, "busy 認識中…"]],
    },
    {
      name: "a new recording cancels the hide timer",
      steps: [[STOP, "busy 認識中…"], [REC, "rec"], [wait(130_000), "rec"]],
    },
    {
      name: "a newer status outlives the timer of an older one",
      steps: [[status("挿入失敗: a"), "busy 挿入失敗: a"], [wait(2_000), "busy 挿入失敗: a"], [status("挿入失敗: b"), "busy 挿入失敗: b"], [wait(2_000), "busy 挿入失敗: b"], [wait(1_000), "idle"]],
    },
  ];

  it.each(cases)("$name", async ({ steps }) => {
    expect(shown()).toBe("idle");
    for (const [step, expected] of steps) {
      if ("rec" in step) fake.emit("recording-changed", step.rec);
      else if ("status" in step) fake.emit("status", step.status);
      else await act(async () => void (await vi.advanceTimersByTimeAsync(step.wait)));
      await flush();
      expect(shown(), JSON.stringify(step)).toBe(expected);
    }
  });

  it("takes levels in any mode, also ones that are not numbers, without a canvas", async () => {
    for (const payload of [0.5, null, "loud", Number.MAX_VALUE, -1]) fake.emit("audio-level", payload);
    fake.emit("recording-changed", true);
    for (const payload of [null, 0.2]) fake.emit("audio-level", payload);
    await flush();
    await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
    expect(shown()).toBe("rec");
  });

  it("marks the page transparent while it is shown", () => {
    expect(document.body.classList.contains("hud-body")).toBe(true);
    act(() => root.unmount());
    expect(document.body.classList.contains("hud-body")).toBe(false);
    root = createRoot(container);
  });
});

describe("HUD frames", () => {
  // Display frames by hand: each request is held until the test runs the frame.
  let requested: Map<number, FrameRequestCallback>;
  let requests: number;
  let fake: FakeNative;
  let container: HTMLElement;
  let root: ReactRoot;
  beforeEach(async () => {
    vi.useFakeTimers();
    requested = new Map();
    requests = 0;
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
      requested.set(++requests, callback);
      return requests;
    });
    vi.stubGlobal("cancelAnimationFrame", (id: number) => void requested.delete(id));
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => fakeContext().context as never);
    fake = installFakeNative(window);
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    await act(async () => root.render(<HudView />));
    await flush();
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const flush = () =>
    act(async () => {
      for (let round = 0; round < 4; round++) await vi.advanceTimersByTimeAsync(0);
    });
  const emit = async (event: string, payload: unknown) => {
    fake.emit(event, payload);
    await flush();
  };
  // Runs the pending frames, and the timers between them, until no frame is asked for; the
  // number of frames run.
  let clock = 0;
  const runFrames = (limit = 1000) => {
    let frames = 0;
    while (frames < limit) {
      if (requested.size === 0) act(() => void vi.advanceTimersByTime(DRAW_MS));
      if (requested.size === 0) break;
      const [[id, callback]] = requested;
      requested.delete(id);
      clock += DRAW_MS;
      act(() => callback(clock));
      frames++;
    }
    return frames;
  };

  it("asks for no frame while it shows nothing or the status", async () => {
    for (const level of [0.5, 0.02, null]) await emit("audio-level", level);
    await emit("status", "認識中…");
    await emit("audio-level", 0.3);
    await emit("status", "");
    await act(async () => void (await vi.advanceTimersByTimeAsync(5_000)));
    expect(requests).toBe(0);
  });

  it("draws a recording's bars while they move and stops once they have settled", async () => {
    await emit("recording-changed", true);
    expect(runFrames()).toBe(1);
    for (const level of [0, 0, 0]) await emit("audio-level", level);
    expect(requests).toBe(1);

    await emit("audio-level", 0.05);
    const moving = runFrames();
    expect(moving).toBeGreaterThan(2);
    expect(moving).toBeLessThan(1000);
    await emit("audio-level", 0.05);
    expect(runFrames()).toBeGreaterThan(0);
    expect(requested.size).toBe(0);
  });

  it("lets go of a pending frame when the recording stops", async () => {
    await emit("recording-changed", true);
    await emit("audio-level", 0.05);
    expect(requested.size).toBe(1);
    await emit("recording-changed", false);
    expect(requested.size).toBe(0);
    await emit("audio-level", 0.05);
    expect(requested.size).toBe(0);
  });
});

describe("recording dot pulse", () => {
  const PERIOD = 800;
  const STEP = PERIOD / PULSE_STEPS;
  let container: HTMLElement;
  let root: ReactRoot;
  let drawing: boolean;
  let sync: { current: (() => void) | null };
  function Dot() {
    const dot = useRef<HTMLDivElement>(null);
    sync = usePulse(dot, PERIOD, true, () => drawing);
    return <div ref={dot} />;
  }
  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "performance"] });
    drawing = false;
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    await act(async () => root.render(<Dot />));
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
  });
  const opacity = () => (container.firstChild as HTMLElement).style.opacity;

  it("steps from its timer, and only in the frames while frames are drawn", () => {
    expect(opacity()).toBe(String(pulseOpacity(0)));
    act(() => void vi.advanceTimersByTime(STEP));
    expect(opacity()).toBe(String(pulseOpacity(1)));

    drawing = true;
    act(() => void vi.advanceTimersByTime(3 * STEP));
    expect(opacity()).toBe(String(pulseOpacity(1)));
    // A frame shows the step due at its time, not the next one in line.
    act(() => sync.current?.());
    expect(opacity()).toBe(String(pulseOpacity(4)));

    drawing = false;
    act(() => void vi.advanceTimersByTime(STEP));
    expect(opacity()).toBe(String(pulseOpacity(5)));
  });
});

describe("level normalisation", () => {
  const cases = [
    { level: 0, peak: 0.012, target: 0, nextPeak: 0.012 },
    { level: 0.004, peak: 0.012, target: 0, nextPeak: 0.012 },
    { level: 0.01, peak: 0.012, target: 0.5 ** 0.45, nextPeak: 0.012 },
    { level: 0.016, peak: 0.012, target: 1, nextPeak: 0.012 },
    { level: 0.104, peak: 0.012, target: 1, nextPeak: 0.1 },
    { level: 0.054, peak: 0.1, target: (0.05 / 0.097) ** 0.45, nextPeak: 0.097 },
    { level: 0, peak: 0.5, target: 0, nextPeak: 0.485 },
    { level: 0.05, peak: 0.0121, target: 1, nextPeak: 0.046 },
  ];
  it.each(cases)("level $level against peak $peak", ({ level, peak, target, nextPeak }) => {
    const result = normalise(level, peak);
    expect(result.target).toBeCloseTo(target, 10);
    expect(result.peak).toBeCloseTo(nextPeak, 10);
  });

  it.each([null, undefined, "0.5", Number.NaN, Number.POSITIVE_INFINITY, {}])("a payload of %s counts as silence", (payload) => {
    expect(levelOf(payload)).toBe(0);
  });

  it("keeps the newest 22 targets, newest last", () => {
    const levels = newLevels();
    for (let i = 0; i < 30; i++) addLevel(levels, i === 29 ? 1 : 0);
    expect(levels.targets).toHaveLength(BARS);
    expect(levels.targets.slice(0, 21)).toStrictEqual(Array(21).fill(0));
    expect(levels.targets[21]).toBe(1);
  });
});

// A 2D context that records what is drawn: the transform, each bar's bounds (a sub-path begun by
// moveTo) and the fills.
function fakeContext() {
  const bars: { x: number; y: number; width: number; height: number }[] = [];
  let paths: [number, number][][] = [];
  const stops: [number, string][] = [];
  const context = {
    transform: [] as number[],
    cleared: [] as number[],
    gradient: [] as number[],
    fills: 0,
    fillStyle: null as unknown,
    shadowColor: "",
    shadowBlur: 0,
    setTransform: (...args: number[]) => void (context.transform = args),
    clearRect: (...args: number[]) => void (context.cleared = args),
    createLinearGradient: (...args: number[]) => {
      context.gradient = args;
      return { addColorStop: (offset: number, colour: string) => stops.push([offset, colour]) };
    },
    beginPath: () => void (paths = []),
    moveTo: (x: number, y: number) => void paths.push([[x, y]]),
    arcTo: (x1: number, y1: number, x2: number, y2: number) => void paths.at(-1)?.push([x1, y1], [x2, y2]),
    closePath: () => {},
    fill: () => {
      context.fills++;
      for (const points of paths) {
        const xs = points.map(([x]) => x);
        const ys = points.map(([, y]) => y);
        bars.push({ x: Math.min(...xs), y: Math.min(...ys), width: Math.max(...xs) - Math.min(...xs), height: Math.max(...ys) - Math.min(...ys) });
      }
    },
  };
  return { context, bars, stops };
}

describe("bar drawing", () => {
  const canvasOf = (): BarCanvas => ({ clientWidth: 88, clientHeight: 20, width: 300, height: 150 });

  it.each([1, 2, 0])("draws in device pixels at a pixel ratio of %s", (ratio) => {
    const canvas = canvasOf();
    const { context, bars, stops } = fakeContext();
    drawBars(canvas, context as never, newLevels(), ratio);
    const scale = ratio || 1;
    expect([canvas.width, canvas.height]).toStrictEqual([88 * scale, 20 * scale]);
    expect(context.transform).toStrictEqual([scale, 0, 0, scale, 0, 0]);
    expect(context.cleared).toStrictEqual([0, 0, 88, 20]);
    expect(context.gradient).toStrictEqual([0, 0, 88, 0]);
    expect(stops).toStrictEqual([[0, "#2E9BE6"], [0.5, "#22D3EE"], [1, "#2DD4BF"]]);
    expect([context.shadowColor, context.shadowBlur]).toStrictEqual(["rgba(34, 211, 238, 0.55)", 5]);
    expect(bars).toHaveLength(22);
    expect(context.fills).toBe(1);
    const gap = (88 - 22 * BAR_WIDTH) / 23;
    bars.forEach((bar, i) => {
      expect(bar.x).toBeCloseTo(gap + i * (BAR_WIDTH + gap), 10);
      expect(bar.width).toBeCloseTo(BAR_WIDTH, 10);
      expect(bar.height).toBeCloseTo(BAR_WIDTH, 10);
      expect(bar.y + bar.height / 2).toBeCloseTo(10, 10);
    });
  });

  it("resizes the buffer only when the size or the ratio changes", () => {
    const canvas = canvasOf();
    let writes = 0;
    let width = 0;
    Object.defineProperty(canvas, "width", { get: () => width, set: (value) => ((width = value), writes++) });
    const { context } = fakeContext();
    for (let frame = 0; frame < 3; frame++) drawBars(canvas, context as never, newLevels(), 2);
    expect(writes).toBe(1);
    drawBars(canvas, context as never, newLevels(), 1);
    expect([writes, width]).toStrictEqual([2, 88]);
  });

  it("eases the newest, rightmost bar up fast and down slowly", () => {
    const levels = newLevels();
    addLevel(levels, 0.5);
    const heights: number[] = [];
    const frame = () => {
      const { context, bars } = fakeContext();
      drawBars(canvasOf(), context as never, levels, 1);
      expect(bars.slice(0, 21).every((bar) => Math.abs(bar.height - BAR_WIDTH) < 1e-9)).toBe(true);
      heights.push(bars[21].height);
    };
    frame();
    frame();
    for (let i = 0; i < 40; i++) frame();
    levels.targets = Array(BARS).fill(0);
    frame();
    expect(heights[0]).toBeCloseTo(0.55 * 20 * 0.95, 10);
    expect(heights[1]).toBeCloseTo((0.55 + 0.45 * 0.55) * 20 * 0.95, 10);
    expect(heights[41]).toBeCloseTo(19, 6);
    expect(heights[42]).toBeCloseTo(0.8 * 19, 6);
  });
});

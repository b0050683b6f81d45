import { act, useRef } from "react";
import { createRoot, type Root as ReactRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BAR_WIDTH, barLayout, FILL_ID, GLOW_ID } from "../../src/hud/draw";
import { addLevel, BARS, easeShown, levelOf, newLevels, normalise } from "../../src/hud/levels";
import { PULSE_STEPS, pulseOpacity, pulseStep, usePulse } from "../../src/pulse";
import { FOLLOW_MS, HudView } from "../../src/views/HudView";
import { installFakeNative, type FakeNative } from "../support/fake-native.js";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("HUD view", () => {
  let fake: FakeNative;
  let container: HTMLElement;
  let root: ReactRoot;
  let audioContexts = 0;
  beforeEach(async () => {
    vi.useFakeTimers();
    audioContexts = 0;
    vi.stubGlobal(
      "AudioContext",
      class {
        constructor() {
          audioContexts++;
        }
      },
    );
    fake = installFakeNative(window);
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    await act(async () => root.render(<HudView />));
    await flush();
    expect([...fake.listeners.values()].map((listener) => listener.event).sort()).toEqual([
      "audio-level",
      "recording-changed",
      "status",
    ]);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    // The cue tones are the native side's: the page never holds the sound server.
    expect(audioContexts).toBe(0);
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

  it("takes levels in any mode, also ones that are not numbers", async () => {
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
  // Every frame sets the bars' heights; counted by the height writes of the last bar.
  let frames: number;
  let heights: number[];
  let fake: FakeNative;
  let container: HTMLElement;
  let root: ReactRoot;
  beforeEach(async () => {
    vi.useFakeTimers();
    frames = 0;
    heights = [];
    vi.stubGlobal("requestAnimationFrame", () => {
      throw new Error("the HUD asked for an animation frame");
    });
    const setAttribute = Element.prototype.setAttribute;
    vi.spyOn(Element.prototype, "setAttribute").mockImplementation(function (this: Element, name: string, value: string) {
      if (this.tagName === "rect" && name === "height" && this === this.parentNode?.lastChild) {
        frames++;
        heights.push(Number(value));
      }
      setAttribute.call(this, name, value);
    });
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockReturnValue({ width: 88, height: 20 } as DOMRect);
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
  // Lets time pass until a frame's time goes by without a frame, at most `limit` frames; the
  // frames drawn.
  const runFrames = async (limit = 1000) => {
    const before = frames;
    for (let last = -1; frames !== last && frames - before < limit; ) {
      last = frames;
      await act(async () => void (await vi.advanceTimersByTimeAsync(FOLLOW_MS)));
    }
    return frames - before;
  };

  it("draws nothing and arms no timer while it shows nothing", async () => {
    for (const level of [0.5, 0.02, null]) await emit("audio-level", level);
    await act(async () => void (await vi.advanceTimersByTimeAsync(5_000)));
    expect([frames, vi.getTimerCount()]).toStrictEqual([0, 0]);
  });

  it("draws a recording's bars while they move and stops once they have settled", async () => {
    await emit("recording-changed", true);
    expect(await runFrames()).toBe(1);
    for (const level of [0, 0, 0]) await emit("audio-level", level);
    expect([frames, vi.getTimerCount()]).toStrictEqual([1, 0]);

    await emit("audio-level", 0.05);
    const moving = await runFrames();
    expect(moving).toBeGreaterThan(1);
    expect(moving).toBeLessThan(1000);
    expect(vi.getTimerCount()).toBe(0);
    expect(heights.at(-1)).toBeCloseTo(19, 1);
  });

  it("steps the dot on each level while the bars rest, without a frame or a timer", async () => {
    await emit("recording-changed", true);
    await runFrames();
    const dot = () => (container.querySelector(".hud-dot") as HTMLElement).style.opacity;
    const start = performance.now() - 2 * FOLLOW_MS;  // runFrames waited two frames' time
    expect(dot()).toBe("1");
    await act(async () => void (await vi.advanceTimersByTimeAsync(550)));
    await emit("audio-level", 0);
    const due = String(pulseOpacity(pulseStep(performance.now() - start, 1100)));
    expect(due).not.toBe("1");
    expect([dot(), frames, vi.getTimerCount()]).toStrictEqual([due, 1, 0]);
  });

  it("eases once for every display frame that passed between two drawn frames", async () => {
    await emit("recording-changed", true);
    await emit("audio-level", 0.05);
    await runFrames(3);
    const levels = newLevels();
    addLevel(levels, 0.05);
    const expected: number[] = [];
    const between = Math.round(FOLLOW_MS / (1000 / 60));
    for (let frame = 1; frame <= 1 + between; frame++) {
      easeShown(levels);
      expected.push(Math.max(BAR_WIDTH, levels.shown[BARS - 1] * 20 * 0.95));
    }
    // The first frame after the level eases once, each later one by the frames of FOLLOW_MS.
    expect(heights.slice(1)).toStrictEqual([expected[0], expected[between]].map((h) => Math.round(h * 1000) / 1000));
  });

  it("draws a batch's frame as the levels come, unless the last frame is younger than 70 ms", async () => {
    await emit("recording-changed", true);
    await runFrames();
    const drawn: number[] = [];
    for (const wait of [0, 30, 50, 100]) {
      await act(async () => void (await vi.advanceTimersByTimeAsync(wait)));
      await emit("audio-level", 0.05);
      await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
      drawn.push(frames);
    }
    // At once; 31 ms on it waits; 82 ms after the last frame and again 101 ms on it draws at once.
    expect(drawn).toStrictEqual([2, 2, 3, 4]);
  });

  it("lets go of a pending frame when the recording stops", async () => {
    await emit("recording-changed", true);
    await runFrames();
    await emit("audio-level", 0.05);
    await emit("recording-changed", false);
    await emit("audio-level", 0.05);
    // Only the 120 s hide timer of "認識中…" is left.
    expect(vi.getTimerCount()).toBe(1);
    expect(container.querySelector("rect")).toBeNull();
  });
});

describe("recording dot pulse", () => {
  const PERIOD = 800;
  const STEP = PERIOD / PULSE_STEPS;
  let container: HTMLElement;
  let root: ReactRoot;
  let step: { current: () => void };
  function Dot({ active }: { active: boolean }) {
    const dot = useRef<HTMLDivElement>(null);
    step = usePulse(dot, PERIOD, active);
    return <div ref={dot} />;
  }
  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "performance"] });
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    await act(async () => root.render(<Dot active />));
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
  });
  const opacity = () => (container.firstChild as HTMLElement).style.opacity;

  it("shows the step due when stepped, and runs no timer of its own", () => {
    expect(opacity()).toBe(String(pulseOpacity(0)));
    expect(vi.getTimerCount()).toBe(0);
    act(() => void vi.advanceTimersByTime(3 * STEP));
    expect(opacity()).toBe(String(pulseOpacity(0)));
    act(() => step.current());
    expect(opacity()).toBe(String(pulseOpacity(3)));
    act(() => void vi.advanceTimersByTime(PERIOD));
    act(() => step.current());
    expect(opacity()).toBe(String(pulseOpacity(3)));
  });

  it("leaves the opacity alone once inactive", async () => {
    act(() => void vi.advanceTimersByTime(2 * STEP));
    act(() => step.current());
    await act(async () => root.render(<Dot active={false} />));
    expect(opacity()).toBe("");
    act(() => void vi.advanceTimersByTime(STEP));
    act(() => step.current());
    expect(opacity()).toBe("");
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

describe("bar drawing", () => {
  it("spreads 22 bars over 23 equal gaps, centred, at least as high as they are wide", () => {
    const bars = barLayout(88, 20, [1, 0.5, 0.01]);
    const gap = (88 - 22 * BAR_WIDTH) / 23;
    expect(bars).toHaveLength(22);
    bars.forEach((bar, i) => {
      expect(bar.x).toBeCloseTo(gap + i * (BAR_WIDTH + gap), 10);
      expect(bar.y + bar.height / 2).toBeCloseTo(10, 10);
      expect(bar.radius).toBeCloseTo(1.2, 10);
    });
    expect(bars.map((bar) => bar.height).slice(0, 4)).toStrictEqual([19, 9.5, BAR_WIDTH, BAR_WIDTH]);
    expect(bars[21].x + BAR_WIDTH + gap).toBeCloseTo(88, 10);
  });

  it("draws through one gradient across the box and one glow of the canvas blur 5", () => {
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    vi.useFakeTimers();
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockReturnValue({ width: 88, height: 20 } as DOMRect);
    const fake = installFakeNative(window);
    act(() => root.render(<HudView />));
    act(() => void vi.advanceTimersByTime(0));
    act(() => {
      fake.emit("recording-changed", true);
      vi.advanceTimersByTime(0);
    });
    act(() => void vi.advanceTimersByTime(0));
    const svg = container.querySelector("svg.hud-canvas");
    const fill = svg?.querySelector(`linearGradient#${FILL_ID}`);
    expect(fill?.getAttribute("gradientUnits")).toBe("userSpaceOnUse");
    expect(["x1", "y1", "x2", "y2"].map((name) => fill?.getAttribute(name))).toStrictEqual(["0", "0", "88", "0"]);
    expect([...(fill?.querySelectorAll("stop") ?? [])].map((stop) => [stop.getAttribute("offset"), stop.getAttribute("stop-color")])).toStrictEqual([
      ["0", "#2E9BE6"],
      ["0.5", "#22D3EE"],
      ["1", "#2DD4BF"],
    ]);
    const glow = svg?.querySelector(`filter#${GLOW_ID} feDropShadow`);
    expect(["stdDeviation", "flood-color", "flood-opacity", "dx", "dy"].map((name) => glow?.getAttribute(name))).toStrictEqual(["2.5", "rgb(34, 211, 238)", "0.55", "0", "0"]);
    const group = svg?.querySelector("g");
    expect([group?.getAttribute("fill"), group?.getAttribute("filter")]).toStrictEqual([`url(#${FILL_ID})`, `url(#${GLOW_ID})`]);
    const rects = [...(group?.querySelectorAll("rect") ?? [])];
    expect(rects).toHaveLength(22);
    expect(rects.map((rect) => rect.getAttribute("width"))).toStrictEqual(Array(22).fill("2.4"));
    expect(rects.map((rect) => rect.getAttribute("height"))).toStrictEqual(Array(22).fill("2.4"));
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("eases the newest, rightmost bar up fast and down slowly", () => {
    const levels = newLevels();
    addLevel(levels, 0.5);
    const heights: number[] = [];
    const frame = () => {
      easeShown(levels);
      const bars = barLayout(88, 20, levels.shown);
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

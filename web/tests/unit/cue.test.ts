import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Call = [string, ...number[]];

// An audio context that records the tones scheduled on it.
class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  static failures = 0;
  static startState = "running";
  static hangs = false;  // resume() never settles
  currentTime = 10;
  state = FakeAudioContext.startState;
  resumed = 0;
  suspended = 0;
  destination = { name: "speakers" };
  oscillators: { type: string; calls: Call[]; output: unknown; onended: null | (() => void) }[] = [];
  gains: { calls: Call[]; output: unknown }[] = [];

  constructor() {
    if (FakeAudioContext.failures > 0) {
      FakeAudioContext.failures--;
      throw new Error("no audio device");
    }
    FakeAudioContext.made.push(this);
  }
  resume() {
    this.resumed++;
    if (FakeAudioContext.hangs) return new Promise<void>(() => {});
    this.state = "running";
    return Promise.resolve();
  }
  suspend() {
    this.suspended++;
    this.state = "suspended";
    return Promise.resolve();
  }
  // Ends every oscillator that has not ended yet, as the audio clock passing their stop does.
  endAll() {
    for (const oscillator of this.oscillators.splice(0)) oscillator.onended?.();
  }
  createOscillator() {
    const calls: Call[] = [];
    const oscillator = {
      type: "square",
      calls,
      output: null as unknown,
      onended: null as null | (() => void),
      disconnect: () => {},
      frequency: { setValueAtTime: (value: number, at: number) => void calls.push(["frequency", value, at]) },
      connect: (node: unknown) => void (oscillator.output = node),
      start: (at: number) => void calls.push(["start", at]),
      stop: (at: number) => void calls.push(["stop", at]),
    };
    this.oscillators.push(oscillator);
    return oscillator;
  }
  createGain() {
    const calls: Call[] = [];
    const gain = {
      calls,
      output: null as unknown,
      gain: {
        setValueAtTime: (value: number, at: number) => void calls.push(["set", value, at]),
        linearRampToValueAtTime: (value: number, at: number) => void calls.push(["linear", value, at]),
        exponentialRampToValueAtTime: (value: number, at: number) => void calls.push(["exponential", value, at]),
      },
      connect: (node: unknown) => void (gain.output = node),
      disconnect: () => {},
    };
    this.gains.push(gain);
    return gain;
  }
}

const tone = (frequency: number, start: number, duration: number, gain: number) => ({
  oscillator: [
    ["frequency", frequency, start],
    ["start", start],
    ["stop", start + duration + 0.02],
  ],
  gain: [
    ["set", 0, start],
    ["linear", gain, start + 0.012],
    ["exponential", 0.0001, start + duration],
  ],
});

let playCue: (cue: string) => void;
beforeEach(async () => {
  FakeAudioContext.made = [];
  FakeAudioContext.failures = 0;
  FakeAudioContext.startState = "running";
  FakeAudioContext.hangs = false;
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.resetModules();
  ({ playCue } = await import("../../src/cue"));
});
afterEach(() => vi.unstubAllGlobals());

// Lets every promise the cues wait on settle.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// The page's context after its first cue: warmed up, that cue played and ended, suspended;
// its records emptied.
async function warmContext(): Promise<FakeAudioContext> {
  playCue("cancel");
  const [audio] = FakeAudioContext.made;
  await settle();
  audio.endAll();
  await settle();
  audio.endAll();
  await settle();
  expect(audio.state).toBe("suspended");
  audio.oscillators = [];
  audio.gains = [];
  audio.resumed = 0;
  audio.suspended = 0;
  return audio;
}

describe("playCue", () => {
  const cases = [
    { cue: "start", tones: [tone(660, 10, 0.09, 0.06), tone(880, 10.07, 0.11, 0.06)] },
    { cue: "stop", tones: [tone(880, 10, 0.09, 0.06), tone(620, 10.07, 0.12, 0.06)] },
    { cue: "cancel", tones: [tone(320, 10, 0.15, 0.054)] },
    { cue: "", tones: [tone(320, 10, 0.15, 0.054)] },
    { cue: "toString", tones: [tone(320, 10, 0.15, 0.054)] },
  ];
  it.each(cases)("'$cue' plays its tones on sine oscillators through gain ramps", async ({ cue, tones }) => {
    const audio = await warmContext();
    playCue(cue);
    await settle();
    expect(audio.oscillators).toHaveLength(tones.length);
    tones.forEach((expected, i) => {
      const oscillator = audio.oscillators[i];
      const gain = audio.gains[i];
      expect(oscillator.type).toBe("sine");
      expect(oscillator.output).toBe(gain);
      expect(gain.output).toBe(audio.destination);
      for (const [actual, wanted] of [[oscillator.calls, expected.oscillator], [gain.calls, expected.gain]] as const) {
        expect(actual.map(([name]) => name)).toStrictEqual(wanted.map(([name]) => name));
        actual.forEach((call, j) => call.slice(1).forEach((value, k) => expect(value).toBeCloseTo(wanted[j][k + 1] as number, 10)));
      }
    });
  });

  it("plays the first cue whole: a new context runs half a second of silence before its tones", async () => {
    FakeAudioContext.startState = "suspended";
    playCue("start");
    const [audio] = FakeAudioContext.made;
    expect(audio.resumed).toBe(1);
    await settle();
    expect(audio.oscillators).toHaveLength(1);
    expect(audio.oscillators[0].calls.at(-1)).toStrictEqual(["stop", 10.5]);
    expect(audio.gains[0]).toMatchObject({ gain: { value: 0 }, output: audio.destination });
    playCue("stop");
    audio.endAll();
    await settle();
    expect(audio.oscillators.map((oscillator) => oscillator.calls[0])).toStrictEqual([
      ["frequency", 660, 10],
      ["frequency", 880, 10.07],
      ["frequency", 880, 10],
      ["frequency", 620, 10.07],
    ]);
  });

  it("keeps one context for the page and starts the tones once the suspended one runs again", async () => {
    const audio = await warmContext();
    audio.currentTime = 20;
    playCue("stop");
    playCue("cancel");
    expect(FakeAudioContext.made).toHaveLength(1);
    expect([audio.resumed, audio.oscillators.length]).toStrictEqual([1, 0]);
    await settle();
    expect(audio.oscillators.map((oscillator) => oscillator.calls[0])).toStrictEqual([
      ["frequency", 880, 20],
      ["frequency", 620, 20.07],
      ["frequency", 320, 20],
    ]);
  });

  it("suspends the context when the last tone has ended, not before", async () => {
    const audio = await warmContext();
    playCue("start");
    await settle();
    audio.oscillators.shift()?.onended?.();
    await settle();
    expect(audio.suspended).toBe(0);
    audio.endAll();
    await settle();
    expect([audio.suspended, audio.state]).toStrictEqual([1, "suspended"]);

    playCue("stop");
    await settle();
    expect([audio.resumed, audio.state, audio.oscillators.length]).toStrictEqual([2, "running", 2]);
    audio.endAll();
    await settle();
    expect(audio.suspended).toBe(2);
  });

  it("holds the cues back no longer than its limits when the context never runs", async () => {
    vi.useFakeTimers();
    try {
      FakeAudioContext.startState = "suspended";
      FakeAudioContext.hangs = true;
      playCue("start");
      const [audio] = FakeAudioContext.made;
      await vi.advanceTimersByTimeAsync(999);
      expect(audio.oscillators).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(audio.oscillators).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(2000);
      expect(audio.oscillators).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("stays silent when no context can be made and tries again at the next cue", async () => {
    FakeAudioContext.failures = 1;
    expect(() => playCue("start")).not.toThrow();
    expect(FakeAudioContext.made).toHaveLength(0);
    playCue("start");
    expect(FakeAudioContext.made).toHaveLength(1);
    await settle();
    FakeAudioContext.made[0].endAll();
    await settle();
    expect(FakeAudioContext.made[0].oscillators).toHaveLength(2);
  });

  it("stays silent where the page has no web audio", () => {
    vi.stubGlobal("AudioContext", undefined);
    expect(() => playCue("cancel")).not.toThrow();
  });
});

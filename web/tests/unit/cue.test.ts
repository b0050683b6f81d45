import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Call = [string, ...number[]];

// An audio context that records the tones scheduled on it.
class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  static failures = 0;
  currentTime = 10;
  state = "running";
  resumed = 0;
  destination = { name: "speakers" };
  oscillators: { type: string; calls: Call[]; output: unknown }[] = [];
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
    this.state = "running";
    return Promise.resolve();
  }
  createOscillator() {
    const calls: Call[] = [];
    const oscillator = {
      type: "square",
      calls,
      output: null as unknown,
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
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.resetModules();
  ({ playCue } = await import("../../src/cue"));
});
afterEach(() => vi.unstubAllGlobals());

describe("playCue", () => {
  const cases = [
    { cue: "start", tones: [tone(660, 10, 0.09, 0.06), tone(880, 10.07, 0.11, 0.06)] },
    { cue: "stop", tones: [tone(880, 10, 0.09, 0.06), tone(620, 10.07, 0.12, 0.06)] },
    { cue: "cancel", tones: [tone(320, 10, 0.15, 0.054)] },
    { cue: "", tones: [tone(320, 10, 0.15, 0.054)] },
    { cue: "toString", tones: [tone(320, 10, 0.15, 0.054)] },
  ];
  it.each(cases)("'$cue' plays its tones on sine oscillators through gain ramps", ({ cue, tones }) => {
    playCue(cue);
    const [audio] = FakeAudioContext.made;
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

  it("keeps one context for the page and resumes it when suspended", () => {
    playCue("start");
    const [audio] = FakeAudioContext.made;
    expect(audio.resumed).toBe(0);
    audio.state = "suspended";
    audio.currentTime = 20;
    playCue("stop");
    expect(FakeAudioContext.made).toHaveLength(1);
    expect(audio.resumed).toBe(1);
    expect(audio.oscillators[2].calls[0]).toStrictEqual(["frequency", 880, 20]);
  });

  it("stays silent when no context can be made and tries again at the next cue", () => {
    FakeAudioContext.failures = 1;
    expect(() => playCue("start")).not.toThrow();
    expect(FakeAudioContext.made).toHaveLength(0);
    playCue("start");
    expect(FakeAudioContext.made).toHaveLength(1);
    expect(FakeAudioContext.made[0].oscillators).toHaveLength(2);
  });

  it("stays silent where the page has no web audio", () => {
    vi.stubGlobal("AudioContext", undefined);
    expect(() => playCue("cancel")).not.toThrow();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const RATE = 44100;

function deferred() {
  let resolve = () => {};
  const promise = new Promise<void>((done) => (resolve = done));
  return { promise, resolve };
}

interface FakeSource {
  buffer: { samples: Float32Array } | null;
  output: unknown;
  started: unknown[][];
  stateAtStart: string;
  onended: null | (() => void);
}

// An audio context that records the buffers it plays. resume() and suspend() settle at once
// unless a test holds them back; each change of state is announced, as WebKit does.
class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  static failures = 0;
  static startState = "running";
  static resumeGate: Promise<void> | null = null;
  sampleRate = RATE;
  currentTime = 10;
  state = FakeAudioContext.startState;
  resumed = 0;
  suspended = 0;
  resumeGate = FakeAudioContext.resumeGate;
  suspendGate: Promise<void> | null = null;
  destination = { name: "speakers" };
  sources: FakeSource[] = [];
  buffersMade = 0;
  listeners: (() => void)[] = [];

  constructor() {
    if (FakeAudioContext.failures > 0) {
      FakeAudioContext.failures--;
      throw new Error("no audio device");
    }
    FakeAudioContext.made.push(this);
  }
  addEventListener(type: string, listener: () => void) {
    expect(type).toBe("statechange");
    this.listeners.push(listener);
  }
  enter(state: string) {
    this.state = state;
    for (const listener of this.listeners) listener();
  }
  async resume() {
    this.resumed++;
    await this.resumeGate;
    this.enter("running");
  }
  async suspend() {
    this.suspended++;
    await this.suspendGate;
    this.enter("suspended");
  }
  createBuffer(channels: number, length: number, sampleRate: number) {
    expect([channels, sampleRate]).toStrictEqual([1, RATE]);
    this.buffersMade++;
    const samples = new Float32Array(length);
    return { samples, getChannelData: () => samples };
  }
  createBufferSource() {
    const source: FakeSource & Record<string, unknown> = {
      buffer: null,
      output: null,
      started: [],
      stateAtStart: "",
      onended: null,
      connect: (node: unknown) => void (source.output = node),
      disconnect: () => {},
      start: (...args: unknown[]) => {
        source.started.push(args);
        source.stateAtStart = this.state;
      },
    };
    this.sources.push(source);
    return source;
  }
  // Ends every started source that has not ended yet, as the audio clock passing its end does.
  endAll() {
    for (const source of this.sources.splice(0)) source.onended?.();
  }
}

let playCue: (cue: string) => void;
let prepareCues: () => void;
beforeEach(async () => {
  FakeAudioContext.made = [];
  FakeAudioContext.failures = 0;
  FakeAudioContext.startState = "running";
  FakeAudioContext.resumeGate = null;
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.resetModules();
  ({ playCue, prepareCues } = await import("../../src/cue"));
});
afterEach(() => vi.unstubAllGlobals());

// Lets every promise the cues wait on settle.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// The page's context after its first cue has played and ended: suspended, its records emptied.
async function quietContext(): Promise<FakeAudioContext> {
  playCue("cancel");
  const [audio] = FakeAudioContext.made;
  await settle();
  audio.endAll();
  await settle();
  expect(audio.state).toBe("suspended");
  audio.sources = [];
  audio.resumed = 0;
  audio.suspended = 0;
  return audio;
}

const at = (seconds: number) => Math.round(seconds * RATE);
const peak = (samples: Float32Array) => samples.reduce((most, sample) => Math.max(most, Math.abs(sample)), 0);

// The frequency of a steady tone, from the first and last of its rising zero crossings.
function frequencyOf(samples: Float32Array): number {
  const crossings: number[] = [];
  for (let i = 1; i < samples.length; i++)
    if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push(i - samples[i] / (samples[i] - samples[i - 1]));
  return ((crossings.length - 1) * RATE) / (crossings.at(-1)! - crossings[0]);
}

describe("playCue", () => {
  const LEAD_IN = 0.025;
  const FIRST_LEAD_IN = 0.12;
  const TAIL = 0.15;
  // [frequency, offset, duration, gain] of each tone.
  const cases: { cue: string; tones: [number, number, number, number][] }[] = [
    { cue: "start", tones: [[660, 0, 0.09, 0.06], [880, 0.07, 0.11, 0.06]] },
    { cue: "stop", tones: [[880, 0, 0.09, 0.06], [620, 0.07, 0.12, 0.06]] },
    { cue: "cancel", tones: [[320, 0, 0.15, 0.054]] },
    { cue: "", tones: [[320, 0, 0.15, 0.054]] },
    { cue: "toString", tones: [[320, 0, 0.15, 0.054]] },
  ];
  it.each(cases)("'$cue' plays its tones in one buffer, with silence before and after", async ({ cue, tones }) => {
    const audio = await quietContext();
    playCue(cue);
    await settle();
    expect(audio.sources).toHaveLength(1);
    const [source] = audio.sources;
    expect(source.output).toBe(audio.destination);
    const samples = source.buffer!.samples;
    const [, lastOffset, lastDuration] = tones.at(-1)!;
    expect(samples.length).toBe(Math.ceil((LEAD_IN + lastOffset + lastDuration + TAIL) * RATE));
    expect(peak(samples.subarray(0, at(LEAD_IN)))).toBe(0);
    expect(peak(samples.subarray(at(LEAD_IN + lastOffset + lastDuration)))).toBe(0);
    tones.forEach(([frequency, offset, duration, gain], i) => {
      const start = LEAD_IN + offset;
      const end = start + duration;
      // Where no other tone sounds: after the one before has ended, before the next begins.
      const from = i > 0 ? LEAD_IN + tones[i - 1][1] + tones[i - 1][2] : start;
      const to = i + 1 < tones.length ? LEAD_IN + tones[i + 1][1] : end;
      expect(frequencyOf(samples.subarray(at(from), at(to)))).toBeCloseTo(frequency, 0);
      // A 12 ms linear attack to its gain, then a fall to a ten-thousandth; the tone before
      // still sounds, faintly, at the start of the second one, and the second at the end of the first.
      if (from <= start) expect(peak(samples.subarray(at(start), at(start + 0.001)))).toBeLessThan(gain / 10);
      expect(peak(samples.subarray(at(start + 0.011), at(start + 0.013)))).toBeCloseTo(gain, 2);
      if (end <= to) expect(peak(samples.subarray(at(end - 0.002), at(end)))).toBeLessThan(0.00015);
    });
  });

  it("makes the context and the buffers when the page starts, and suspends it when it starts with no cue", async () => {
    FakeAudioContext.startState = "suspended";
    prepareCues();
    const [audio] = FakeAudioContext.made;
    expect([audio.buffersMade, audio.resumed, audio.suspended]).toStrictEqual([4, 0, 0]);
    // WebKit starts the context once the page is shown.
    audio.enter("running");
    await settle();
    expect([audio.suspended, audio.state]).toStrictEqual([1, "suspended"]);
    playCue("start");
    await settle();
    expect(FakeAudioContext.made).toHaveLength(1);
    expect([audio.buffersMade, audio.resumed, audio.state]).toStrictEqual([4, 1, "running"]);
    expect(audio.sources[0]).toMatchObject({ started: [[]], stateAtStart: "suspended" });
    // The page's first cue comes with the output's first start: a longer silence leads it in.
    const first = audio.sources[0].buffer!.samples;
    expect(first.length).toBe(Math.ceil((FIRST_LEAD_IN + 0.18 + TAIL) * RATE));
    expect(peak(first.subarray(0, at(FIRST_LEAD_IN)))).toBe(0);
    expect(peak(first.subarray(at(FIRST_LEAD_IN), at(FIRST_LEAD_IN + 0.02)))).toBeGreaterThan(0.03);
    audio.endAll();
    await settle();
    playCue("start");
    await settle();
    expect([audio.buffersMade, audio.sources[0].buffer!.samples.length]).toStrictEqual([
      4,
      Math.ceil((LEAD_IN + 0.18 + TAIL) * RATE),
    ]);
  });

  it("starts a cue on the suspended context, from its first sample, before the resume has settled", async () => {
    const audio = await quietContext();
    const gate = deferred();
    audio.resumeGate = gate.promise;
    playCue("start");
    await settle();
    expect([audio.resumed, audio.sources.length]).toStrictEqual([1, 1]);
    expect(audio.sources[0]).toMatchObject({ started: [[]], stateAtStart: "suspended" });
    gate.resolve();
    await settle();
    // The resume's own state change leaves the sounding cue alone.
    expect([audio.state, audio.suspended]).toStrictEqual(["running", 0]);
  });

  it("suspends a context that runs playing nothing before a cue starts on it", async () => {
    playCue("start");
    const [audio] = FakeAudioContext.made;
    await settle();
    expect([audio.suspended, audio.resumed, audio.state]).toStrictEqual([1, 1, "running"]);
    expect(audio.sources[0].stateAtStart).toBe("suspended");
  });

  it("keeps one context for the page and starts a cue that comes while another sounds at once", async () => {
    const audio = await quietContext();
    playCue("stop");
    playCue("cancel");
    expect(FakeAudioContext.made).toHaveLength(1);
    expect(audio.sources).toHaveLength(0);
    await settle();
    expect([audio.resumed, audio.suspended]).toStrictEqual([1, 0]);
    const lengths = audio.sources.map((source) => source.buffer!.samples.length);
    expect(lengths).toStrictEqual([LEAD_IN + 0.19 + TAIL, LEAD_IN + 0.15 + TAIL].map((seconds) => Math.ceil(seconds * RATE)));
    expect(audio.sources.map((source) => source.stateAtStart)).toStrictEqual(["suspended", "running"]);
  });

  it("suspends the context when the last cue has ended, not before", async () => {
    const audio = await quietContext();
    playCue("start");
    playCue("stop");
    await settle();
    audio.sources.shift()?.onended?.();
    await settle();
    expect(audio.suspended).toBe(0);
    audio.endAll();
    await settle();
    expect([audio.suspended, audio.state]).toStrictEqual([1, "suspended"]);

    playCue("stop");
    await settle();
    expect([audio.resumed, audio.state, audio.sources.length]).toStrictEqual([2, "running", 1]);
    // A cue that waits its turn as the last one ends finds the context playing nothing.
    playCue("cancel");
    audio.endAll();
    await settle();
    expect([audio.suspended, audio.resumed, audio.sources.length]).toStrictEqual([2, 3, 1]);
    expect([audio.sources[0].stateAtStart, audio.state]).toStrictEqual(["suspended", "running"]);
    audio.endAll();
    await settle();
    expect([audio.suspended, audio.state]).toStrictEqual([3, "suspended"]);
  });

  it("lets a suspend under way end, then starts a cue that came meanwhile and resumes", async () => {
    const audio = await quietContext();
    playCue("start");
    await settle();
    const gate = deferred();
    audio.suspendGate = gate.promise;
    audio.endAll();
    await settle();
    playCue("stop");
    await settle();
    expect([audio.suspended, audio.state, audio.sources.length]).toStrictEqual([1, "running", 0]);
    gate.resolve();
    await settle();
    expect([audio.resumed, audio.sources.length, audio.sources[0]?.stateAtStart]).toStrictEqual([2, 1, "suspended"]);
  });

  it("holds the next cue back no longer than a second when the context never comes to run", async () => {
    vi.useFakeTimers();
    try {
      FakeAudioContext.startState = "suspended";
      FakeAudioContext.resumeGate = new Promise<void>(() => {});
      playCue("start");
      playCue("stop");
      const [audio] = FakeAudioContext.made;
      await vi.advanceTimersByTimeAsync(999);
      expect([audio.sources.length, audio.resumed]).toStrictEqual([1, 1]);
      await vi.advanceTimersByTimeAsync(1);
      expect([audio.sources.length, audio.resumed]).toStrictEqual([2, 2]);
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
    expect(FakeAudioContext.made[0].sources).toHaveLength(1);
  });

  it("stays silent where the page has no web audio", () => {
    vi.stubGlobal("AudioContext", undefined);
    expect(() => playCue("cancel")).not.toThrow();
  });
});

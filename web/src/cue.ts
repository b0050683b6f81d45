// The short tones of the "cue" events, played through the page's one audio context.
interface Tone {
  frequency: number;
  duration: number;
  gain: number;
  offset: number;
}

const GAIN = 0.06;
const ATTACK = 0.012;
const SILENT = 0.0001;

const TONES: Record<string, Tone[]> = {
  start: [
    { frequency: 660, duration: 0.09, gain: GAIN, offset: 0 },
    { frequency: 880, duration: 0.11, gain: GAIN, offset: 0.07 },
  ],
  stop: [
    { frequency: 880, duration: 0.09, gain: GAIN, offset: 0 },
    { frequency: 620, duration: 0.12, gain: GAIN, offset: 0.07 },
  ],
};
const OTHER: Tone[] = [{ frequency: 320, duration: 0.15, gain: GAIN * 0.9, offset: 0 }];

// A resume or a suspend that does not end holds the next cue back no longer than this.
const RESUME_LIMIT_MS = 1000;

type AudioContextClass = new () => AudioContext;

let context: AudioContext | null = null;
const rendered = new Map<Tone[], AudioBuffer>();
const renderedFirst = new Map<Tone[], AudioBuffer>();
let playedOnce = false;
// Cues waiting for their turn and cues sounding. Once both are none the context is
// suspended, so that no audio thread runs between cues.
let waiting = 0;
let sounding = 0;
let suspension: Promise<unknown> = Promise.resolve();
// Cues start in their order.
let queue: Promise<void> = Promise.resolve();

// Made once and kept for the page's life; a context that cannot be made leaves this cue silent,
// and the next cue tries again. A context does not run while its page is hidden, and WebKit
// starts it once the page is shown: whenever it starts with no cue to play, it is suspended.
function audioContext(): AudioContext | null {
  if (!context) {
    const scope = window as unknown as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass };
    const Maker = scope.AudioContext ?? scope.webkitAudioContext;
    if (!Maker) return null;
    try {
      context = new Maker();
    } catch {
      return null;
    }
    const made = context;
    made.addEventListener("statechange", () => {
      if (made.state === "running") suspendWhenQuiet(made);
    });
  }
  return context;
}

// Each cue is one buffer: a short silence, its tones with their envelopes (a linear attack, then
// an exponential fall), a longer silence. It is started on the suspended context, which is then
// resumed, so it sounds from the first samples the context renders. On two loaded cores the
// output still drops up to a few tens of milliseconds of those: the 25 ms lead-in is what it
// drops, not the tone. A context that runs playing nothing is
// suspended first: while it plays nothing WebKit hands the output nothing, and the sound that
// follows would lose its start (up to 200 ms on two loaded cores at the output's first start,
// when the page is first shown). Suspending drops the 70-80 ms the output has not played yet,
// which the tail covers.
const LEAD_IN = 0.025;
// The page's first cue comes with the output's first start where the HUD's page was hidden until
// the press, which drops up to 100 ms or more on two loaded cores.
const FIRST_LEAD_IN = 0.12;
const TAIL = 0.15;

function renderCue(audio: BaseAudioContext, tones: Tone[], leadIn: number): AudioBuffer {
  const rate = audio.sampleRate;
  const last = Math.max(...tones.map((tone) => tone.offset + tone.duration));
  const buffer = audio.createBuffer(1, Math.ceil((leadIn + last + TAIL) * rate), rate);
  const samples = buffer.getChannelData(0);
  for (const tone of tones) {
    const first = Math.round((leadIn + tone.offset) * rate);
    const end = Math.round((leadIn + tone.offset + tone.duration) * rate);
    const fall = tone.duration - ATTACK;
    for (let i = 0; i < end - first; i++) {
      const t = i / rate;
      const level = t < ATTACK ? (tone.gain * t) / ATTACK : tone.gain * (SILENT / tone.gain) ** ((t - ATTACK) / fall);
      samples[first + i] += level * Math.sin(2 * Math.PI * tone.frequency * t);
    }
  }
  return buffer;
}

function withLimit(work: Promise<unknown>, ms: number): Promise<void> {
  return new Promise<void>((resolve) => {
    const limit = window.setTimeout(resolve, ms);
    work.catch(() => {}).finally(() => {
      window.clearTimeout(limit);
      resolve();
    });
  });
}

function suspendWhenQuiet(audio: AudioContext): void {
  if (sounding > 0 || waiting > 0) return;
  suspension = Promise.resolve()
    .then(() => audio.suspend())
    .catch(() => {});
}

function bufferOf(audio: BaseAudioContext, tones: Tone[], first: boolean): AudioBuffer {
  const kept = first ? renderedFirst : rendered;
  let buffer = kept.get(tones);
  if (!buffer) {
    buffer = renderCue(audio, tones, first ? FIRST_LEAD_IN : LEAD_IN);
    kept.set(tones, buffer);
  }
  return buffer;
}

function play(audio: AudioContext, tones: Tone[]): void {
  const buffer = bufferOf(audio, tones, !playedOnce);
  const source = audio.createBufferSource();
  source.buffer = buffer;
  source.connect(audio.destination);
  source.onended = () => {
    source.disconnect();
    sounding--;
    suspendWhenQuiet(audio);
  };
  source.start();
  sounding++;
  playedOnce = true;
}

// Makes the page's context and the cues' buffers when the page starts: a context made on the
// first cue kept it from sounding for 0.5 s, for more than a second on loaded cores.
export function prepareCues(): void {
  const audio = audioContext();
  if (!audio) return;
  for (const tones of [TONES.start, TONES.stop, OTHER]) bufferOf(audio, tones, false);
  if (!playedOnce) bufferOf(audio, TONES.start, true);
}

// "start" and "stop" rise and fall in two tones; any other cue ("cancel") is one low tone. A cue
// waits for a suspend under way, starts on the suspended context and resumes it; a cue that
// comes while another sounds starts at once.
export function playCue(cue: string): void {
  const audio = audioContext();
  if (!audio) return;
  const tones = Object.hasOwn(TONES, cue) ? TONES[cue] : OTHER;
  waiting++;
  queue = queue
    .then(() => withLimit(suspension, RESUME_LIMIT_MS))
    .then(() => (audio.state === "running" && sounding === 0 ? withLimit(audio.suspend(), RESUME_LIMIT_MS) : undefined))
    .then(() => {
      waiting--;
      try {
        play(audio, tones);
      } catch (error) {
        console.error(`cue: ${error}`);
        suspendWhenQuiet(audio);
        return;
      }
      // The next cue waits for this resume, no longer than the limit.
      if (audio.state !== "running") return withLimit(audio.resume(), RESUME_LIMIT_MS);
    });
}

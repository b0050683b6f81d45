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

// A context that does not come to run holds a cue back no longer than this.
const RESUME_LIMIT_MS = 1000;

type AudioContextClass = new () => AudioContext;

let context: AudioContext | null = null;
const rendered = new Map<Tone[], AudioBuffer>();
// Cues waiting for the context to run and cues sounding. Once both are none the context is
// suspended, so that no audio thread runs between cues.
let waiting = 0;
let sounding = 0;
let suspension: Promise<unknown> = Promise.resolve();
// Cues play in their order, each once the context runs.
let queue: Promise<void> = Promise.resolve();

// Made on first use and kept for the page's life; a context that cannot be made leaves this cue
// silent, and the next cue tries again.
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
  }
  return context;
}

// Each cue is one buffer: silence, its tones with their envelopes (a linear attack, then an
// exponential fall), silence again. The output drops what the context renders late, as it does
// for tens of milliseconds after a resume on a busy machine (up to 60 ms on two loaded cores),
// and while a context plays nothing WebKit hands the output nothing either, so the sound that
// follows loses its first 10-20 ms. The silent samples of a playing buffer are handed on like
// any sound: the lead-in is lost instead of the start of the first tone. Suspending the context
// drops the 70-80 ms its output has not played yet, which the tail covers.
const LEAD_IN = 0.1;
const TAIL = 0.15;

function renderCue(audio: BaseAudioContext, tones: Tone[]): AudioBuffer {
  const rate = audio.sampleRate;
  const last = Math.max(...tones.map((tone) => tone.offset + tone.duration));
  const buffer = audio.createBuffer(1, Math.ceil((LEAD_IN + last + TAIL) * rate), rate);
  const samples = buffer.getChannelData(0);
  for (const tone of tones) {
    const first = Math.round((LEAD_IN + tone.offset) * rate);
    const fall = tone.duration - ATTACK;
    for (let i = 0; i < Math.round(tone.duration * rate); i++) {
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

function play(audio: AudioContext, tones: Tone[]): void {
  let buffer = rendered.get(tones);
  if (!buffer) {
    buffer = renderCue(audio, tones);
    rendered.set(tones, buffer);
  }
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
}

// "start" and "stop" rise and fall in two tones; any other cue ("cancel") is one low tone. The
// context is resumed first (after a suspend still under way), and the cue starts once it runs.
export function playCue(cue: string): void {
  const audio = audioContext();
  if (!audio) return;
  const tones = Object.hasOwn(TONES, cue) ? TONES[cue] : OTHER;
  waiting++;
  queue = queue
    .then(() => suspension)
    .then(() => (audio.state === "running" ? undefined : withLimit(audio.resume(), RESUME_LIMIT_MS)))
    .catch(() => {})
    .then(() => {
      waiting--;
      try {
        play(audio, tones);
      } catch (error) {
        console.error(`cue: ${error}`);
        suspendWhenQuiet(audio);
      }
    });
}

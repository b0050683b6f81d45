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
const TAIL = 0.02;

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

type AudioContextClass = new () => AudioContext;

let context: AudioContext | null = null;
// Tones scheduled and not yet ended; when the last one ends the context is suspended, so that
// no audio thread runs between cues.
let sounding = 0;
let suspending = false;
// Cues waiting for the context to run, played in their order once it does.
let waiting: Promise<void> | null = null;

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

function suspendWhenQuiet(audio: AudioContext): void {
  if (sounding > 0 || waiting) return;
  suspending = true;
  Promise.resolve(audio.suspend())
    .catch(() => {})
    .finally(() => (suspending = false));
}

function play(audio: AudioContext, tone: Tone): void {
  const start = audio.currentTime + tone.offset;
  const end = start + tone.duration;
  const oscillator = audio.createOscillator();
  const gain = audio.createGain();
  oscillator.type = "sine";
  oscillator.frequency.setValueAtTime(tone.frequency, start);
  gain.gain.setValueAtTime(0, start);
  gain.gain.linearRampToValueAtTime(tone.gain, start + ATTACK);
  gain.gain.exponentialRampToValueAtTime(SILENT, end);
  oscillator.connect(gain);
  gain.connect(audio.destination);
  oscillator.onended = () => {
    oscillator.disconnect();
    gain.disconnect();
    sounding--;
    suspendWhenQuiet(audio);
  };
  oscillator.start(start);
  oscillator.stop(end + TAIL);
  sounding++;
}

function playNow(audio: AudioContext, cue: string): void {
  try {
    for (const tone of Object.hasOwn(TONES, cue) ? TONES[cue] : OTHER) play(audio, tone);
  } catch (error) {
    console.error(`cue: ${error}`);
  }
}

// The first start of the page's audio output swallows its first tenths of a second even once
// the context says it runs, so a new context first plays half a second of silence; the first
// cue then plays as whole as every later one. A context that never comes to run holds the cues
// back no longer than the limits below.
const WARM_UP_SECONDS = 0.5;
const WARM_UP_LIMIT_MS = 2000;
const RESUME_LIMIT_MS = 1000;

function withLimit(work: Promise<unknown>, ms: number): Promise<void> {
  return new Promise<void>((resolve) => {
    const limit = window.setTimeout(resolve, ms);
    work.catch(() => {}).finally(() => {
      window.clearTimeout(limit);
      resolve();
    });
  });
}

function silence(audio: AudioContext): Promise<void> {
  return new Promise<void>((resolve) => {
    const source = audio.createOscillator();
    const hush = audio.createGain();
    hush.gain.value = 0;
    source.connect(hush);
    hush.connect(audio.destination);
    source.onended = () => {
      source.disconnect();
      hush.disconnect();
      resolve();
    };
    source.start();
    source.stop(audio.currentTime + WARM_UP_SECONDS);
  });
}

// "start" and "stop" rise and fall in two tones; any other cue ("cancel") is one low tone. A
// context that is not running is resumed first and the tones start once it runs, so that none
// is cut short while the audio output starts.
export function playCue(cue: string): void {
  const isNew = !context;
  const audio = audioContext();
  if (!audio) return;
  if (!waiting && audio.state === "running" && !suspending && !isNew) {
    playNow(audio, cue);
    return;
  }
  const before =
    waiting ??
    withLimit(Promise.resolve(audio.state === "running" ? undefined : audio.resume()), RESUME_LIMIT_MS).then(() =>
      isNew ? withLimit(silence(audio), WARM_UP_LIMIT_MS) : undefined,
    );
  const mine: Promise<void> = before
    .then(() => playNow(audio, cue))
    .catch(() => {})
    .finally(() => {
      if (waiting === mine) waiting = null;
    });
  waiting = mine;
}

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
  if (context.state === "suspended") Promise.resolve(context.resume()).catch(() => {});
  return context;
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
  oscillator.start(start);
  oscillator.stop(end + TAIL);
}

// "start" and "stop" rise and fall in two tones; any other cue ("cancel") is one low tone.
export function playCue(cue: string): void {
  const audio = audioContext();
  if (!audio) return;
  try {
    for (const tone of Object.hasOwn(TONES, cue) ? TONES[cue] : OTHER) play(audio, tone);
  } catch (error) {
    console.error(`cue: ${error}`);
  }
}

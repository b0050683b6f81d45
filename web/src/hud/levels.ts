// The level meter's numbers: each "audio-level" event becomes one normalised target, and each
// display frame eases the shown bars toward the targets.
export const BARS = 22;
export const LEVEL_FLOOR = 0.004;
export const MIN_PEAK = 0.012;
export const PEAK_DECAY = 0.97;
export const EXPONENT = 0.45;
export const RISE_EASING = 0.55;
export const FALL_EASING = 0.2;

export interface Levels {
  targets: number[];
  shown: number[];
  peak: number;
}

export const newLevels = (): Levels => ({ targets: Array(BARS).fill(0), shown: Array(BARS).fill(0), peak: MIN_PEAK });

// A payload that is not a finite number (the native side sends null for one) counts as silence.
export function levelOf(payload: unknown): number {
  return typeof payload === "number" && Number.isFinite(payload) ? payload : 0;
}

// One level against the decaying peak: the target in 0..1 and the new peak.
export function normalise(level: number, peak: number): { target: number; peak: number } {
  const above = Math.max(0, level - LEVEL_FLOOR);
  const nextPeak = Math.max(above, peak * PEAK_DECAY, MIN_PEAK);
  return { target: Math.min(1, (above / nextPeak) ** EXPONENT), peak: nextPeak };
}

export function addLevel(levels: Levels, payload: unknown): void {
  const { target, peak } = normalise(levelOf(payload), levels.peak);
  levels.peak = peak;
  levels.targets.push(target);
  while (levels.targets.length > BARS) levels.targets.shift();
}

// At the end of a recording the next one starts from silence; the shown bars ease down by themselves.
export function resetTargets(levels: Levels): void {
  levels.targets = Array(BARS).fill(0);
  levels.peak = MIN_PEAK;
}

// Closer than this to their targets the bars move less than a hundredth of a pixel per frame.
const SETTLED = 0.0005;

// True when a further frame of easing would not move any bar visibly.
export function isSettled(levels: Levels): boolean {
  return levels.shown.every((shown, i) => Math.abs((levels.targets[i] ?? 0) - shown) < SETTLED);
}

// One frame of easing: grows close 55 % of the gap, shrinks close 20 %.
export function easeShown(levels: Levels): void {
  for (let i = 0; i < BARS; i++) {
    const target = levels.targets[i] ?? 0;
    const shown = levels.shown[i];
    levels.shown[i] = shown + (target - shown) * (target > shown ? RISE_EASING : FALL_EASING);
  }
}

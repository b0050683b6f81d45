import { useEffect, useRef, type RefObject } from "react";

// The pulse of a recording dot (opacity 1, 0.4 at the half, 1 again), set in a few steps from a
// timer: a CSS animation makes the page render at every display frame, which on a machine
// without a GPU costs more than the rest of the recording.
export const PULSE_STEPS = 8;
const LOWEST = 0.4;

export function pulseOpacity(step: number): number {
  const phase = (step % PULSE_STEPS) / PULSE_STEPS;
  return 1 - (1 - LOWEST) * (1 - Math.abs(1 - 2 * phase));
}

// The step due `elapsedMs` after the pulse began.
export function pulseStep(elapsedMs: number, periodMs: number): number {
  return Math.round(elapsedMs / (periodMs / PULSE_STEPS)) % PULSE_STEPS;
}

// Pulses the element's opacity once every `periodMs` while `active`; opacity is left alone
// otherwise. While `isDrawing()` says the page draws frames anyway, the timer leaves the step
// to the returned function, which those frames call: each change then costs no render of its own.
export function usePulse(
  element: RefObject<HTMLElement | null>,
  periodMs: number,
  active: boolean,
  isDrawing: () => boolean = () => false,
): RefObject<() => void> {
  const sync = useRef<() => void>(() => {});
  const drawing = useRef(isDrawing);
  drawing.current = isDrawing;
  useEffect(() => {
    const dot = element.current;
    if (!active || !dot) return;
    const start = performance.now();
    let shown = -1;
    const show = () => {
      const step = pulseStep(performance.now() - start, periodMs);
      if (step === shown) return;
      shown = step;
      dot.style.opacity = String(pulseOpacity(step));
    };
    show();
    sync.current = show;
    const timer = window.setInterval(() => {
      if (!drawing.current()) show();
    }, periodMs / PULSE_STEPS);
    return () => {
      window.clearInterval(timer);
      sync.current = () => {};
      dot.style.opacity = "";
    };
  }, [element, periodMs, active]);
  return sync;
}

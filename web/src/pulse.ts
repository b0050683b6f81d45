import { useEffect, useRef, useState, type MutableRefObject, type RefObject } from "react";

// The pulse of a recording dot (opacity 1, 0.4 at the half, 1 again) in a few steps: a CSS
// animation would render the page at every display frame, which on a machine without a GPU
// costs more than the rest of the recording.
export const PULSE_STEPS = 8;
const LOWEST = 0.4;

export function pulseOpacity(step: number, steps = PULSE_STEPS): number {
  const phase = (step % steps) / steps;
  return 1 - (1 - LOWEST) * (1 - Math.abs(1 - 2 * phase));
}

// The step due `elapsedMs` after the pulse began.
export function pulseStep(elapsedMs: number, periodMs: number, steps = PULSE_STEPS): number {
  return Math.round(elapsedMs / (periodMs / steps)) % steps;
}

// While `active`, the returned function shows on the element the step due at the time it is
// called (touching the element only when the step changed); it does nothing otherwise, and the
// element's opacity is left alone. The HUD steps it with its frames and its levels, so each
// change shares a render and a wake-up that the levels cause anyway.
export function usePulse(
  element: RefObject<HTMLElement | null>,
  periodMs: number,
  active: boolean,
  steps = PULSE_STEPS,
): MutableRefObject<() => void> {
  const step = useRef<() => void>(() => {});
  useEffect(() => {
    const dot = element.current;
    if (!active || !dot) return;
    const start = performance.now();
    let shown = -1;
    step.current = () => {
      const due = pulseStep(performance.now() - start, periodMs, steps);
      if (due === shown) return;
      shown = due;
      dot.style.opacity = String(pulseOpacity(due, steps));
    };
    step.current();
    return () => {
      step.current = () => {};
      dot.style.opacity = "";
    };
  }, [element, periodMs, active, steps]);
  return step;
}

// The same, stepped by a timer of its own while `active` and the page is shown: each step costs
// a render of the page, and nobody sees those of a hidden one. Shown again, it takes up the step due.
export function useTimedPulse(
  element: RefObject<HTMLElement | null>,
  periodMs: number,
  active: boolean,
  steps: number,
): void {
  const step = usePulse(element, periodMs, active, steps);
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const follow = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", follow);
    return () => document.removeEventListener("visibilitychange", follow);
  }, []);
  useEffect(() => {
    if (!active || !visible) return;
    step.current();
    const timer = window.setInterval(() => step.current(), periodMs / steps);
    return () => window.clearInterval(timer);
  }, [step, periodMs, active, steps, visible]);
}

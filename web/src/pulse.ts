import { useEffect, type RefObject } from "react";

// The pulse of a recording dot (opacity 1, 0.4 at the half, 1 again), set in a few steps from a
// timer: a CSS animation makes the page render at every display frame, which on a machine
// without a GPU costs more than the rest of the recording.
export const PULSE_STEPS = 8;
const LOWEST = 0.4;

export function pulseOpacity(step: number): number {
  const phase = (step % PULSE_STEPS) / PULSE_STEPS;
  return 1 - (1 - LOWEST) * (1 - Math.abs(1 - 2 * phase));
}

// Pulses the element's opacity once every `periodMs` while `active`; opacity is left alone otherwise.
export function usePulse(element: RefObject<HTMLElement | null>, periodMs: number, active: boolean): void {
  useEffect(() => {
    const dot = element.current;
    if (!active || !dot) return;
    let step = 0;
    dot.style.opacity = String(pulseOpacity(step));
    const timer = window.setInterval(() => {
      step = (step + 1) % PULSE_STEPS;
      dot.style.opacity = String(pulseOpacity(step));
    }, periodMs / PULSE_STEPS);
    return () => {
      window.clearInterval(timer);
      dot.style.opacity = "";
    };
  }, [element, periodMs, active]);
}

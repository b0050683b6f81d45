// Small helpers that act on the page as a user would, through the events React listens to.
import { act } from "react";
import { vi } from "vitest";

export const SETTINGS = {
  hotkey: "AltRight",
  mode: "hold",
  language: "ja",
  model: "small",
  dictionary: "",
  launch_at_login: false,
  theme: "system",
  ui_language: "ja",
  sound_feedback: true,
  auto_enter: false,
  restore_clipboard: true,
  ai: {
    enabled: false,
    provider: "openai",
    base_url: "",
    model: "",
    presets: [
      { id: "tidy", name: "整える", prompt: "意味を変えずに、読みやすく整えてください。句読点を補い、言い淀みを取り除きます。" },
      { id: "organize", name: "要点", prompt: "短い" },
      { id: "custom", name: "カスタム", prompt: "" },
    ],
    active_preset: "tidy",
    system_prompt: "",
    api_key: "",
  },
  replacements: [] as { from: string; to: string; enabled: boolean }[],
  personal_learning: false,
  filler_removal: false,
  fillers: ["えーと", "あのー"],
  correction_hotkey: "ControlRight",
};
export type TestSettings = typeof SETTINGS;

export const withSettings = (change: (settings: TestSettings) => void): TestSettings => {
  const copy = structuredClone(SETTINGS);
  change(copy);
  return copy;
};

// Lets the fake native side's answers and events (each a 0 ms timer) and their promises run.
export const flush = () =>
  act(async () => {
    for (let round = 0; round < 5; round++) await vi.advanceTimersByTimeAsync(0);
  });

export const after = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

export function choose(select: Element | null, value: string): void {
  if (!(select instanceof HTMLSelectElement)) throw new Error("no select");
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(select, value);
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

export function click(element: Element | null): void {
  if (!(element instanceof HTMLElement)) throw new Error("nothing to click");
  act(() => element.click());
}

// Focuses the field, types `text` over its content and leaves it.
export function typeAndLeave(field: Element | null, text: string | null): void {
  if (!(field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement)) throw new Error("no text field");
  act(() => field.focus());
  if (text !== null)
    act(() => {
      const prototype = field instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
      Object.getOwnPropertyDescriptor(prototype, "value")!.set!.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  act(() => field.blur());
}

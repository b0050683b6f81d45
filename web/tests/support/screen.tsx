// Mounting one screen against the fake native side, with fake timers: the fake answers through
// setTimeout(0), so `advance` both moves the clock and delivers answers and events.
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";
import type { Translate } from "../../src/i18n";
import { installFakeNative, type FakeNative } from "./fake-native.js";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Shows every key as itself, so a test reads which key a line uses.
export const t: Translate = (key) => key;

export interface Screen {
  container: HTMLElement;
  unmount(): void;
  find<E extends Element = HTMLElement>(selector: string): E;
  query(selector: string): HTMLElement | null;
  all(selector: string): HTMLElement[];
  text(selector: string): string | null;
}

export async function mount(element: ReactElement): Promise<Screen> {
  const container = document.createElement("div");
  document.body.append(container);
  const root: Root = createRoot(container);
  await act(async () => root.render(element));
  const screen: Screen = {
    container,
    unmount() {
      act(() => root.unmount());
      container.remove();
    },
    find<E extends Element = HTMLElement>(selector: string) {
      const found = container.querySelector<E>(selector);
      if (!found) throw new Error(`nothing matches ${selector}`);
      return found;
    },
    query: (selector) => container.querySelector<HTMLElement>(selector),
    all: (selector) => [...container.querySelectorAll<HTMLElement>(selector)],
    text: (selector) => container.querySelector(selector)?.textContent ?? null,
  };
  return screen;
}

// The fake native side, answering in a microtask instead of a timer: under fake timers a timer
// set while the clock advances would land a millisecond late and blur every timing test.
export function installFake(answers: Record<string, unknown> = {}): FakeNative {
  const host = {
    setTimeout: (run: () => void) => queueMicrotask(run),
    get __nolu_receive() {
      return window.__nolu_receive;
    },
    set webkit(value: Window["webkit"]) {
      window.webkit = value;
    },
    set __noluFake(_fake: unknown) {},
  };
  return installFakeNative(host as unknown as Window, answers);
}

// Moves the clock; answers and the calls they lead to settle on the way.
export async function advance(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

export async function click(element: Element) {
  await act(async () => {
    (element as HTMLElement).click();
  });
  await advance(0);
}

// Types as a user does: React sees the input event of a changed value.
export async function typeInto(element: Element, value: string) {
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

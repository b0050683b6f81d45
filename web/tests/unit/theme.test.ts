import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyTheme } from "../../src/theme";

// A desktop colour-scheme preference that the test can switch.
class FakeDesktop {
  matches = false;
  listeners = new Set<() => void>();
  query = {
    get matches() {
      return desktop.matches;
    },
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_type: string, listener: () => void) => this.listeners.add(listener),
    removeEventListener: (_type: string, listener: () => void) => this.listeners.delete(listener),
  };
  switchTo(dark: boolean) {
    this.matches = dark;
    for (const listener of [...this.listeners]) listener();
  }
}

let desktop: FakeDesktop;
const theme = () => document.documentElement.getAttribute("data-theme");

beforeEach(() => {
  desktop = new FakeDesktop();
  window.matchMedia = ((query: string) => {
    expect(query).toBe("(prefers-color-scheme: dark)");
    return desktop.query;
  }) as unknown as typeof window.matchMedia;
  document.documentElement.removeAttribute("data-theme");
});
afterEach(() => {
  delete (window as { matchMedia?: unknown }).matchMedia;
});

describe("applyTheme", () => {
  const following = [
    { name: "system", value: "system" },
    { name: "nothing", value: undefined },
    { name: "null", value: null },
  ];
  it.each(following)("$name follows the desktop until cleaned up", ({ value }) => {
    desktop.matches = true;
    const cleanup = applyTheme(value);
    expect(theme()).toBe("dark");
    desktop.switchTo(false);
    expect(theme()).toBe("light");
    desktop.switchTo(true);
    expect(theme()).toBe("dark");
    cleanup();
    expect(desktop.listeners.size).toBe(0);
    desktop.switchTo(false);
    expect(theme()).toBe("dark");
  });

  const fixed = [
    { value: "light", desktopDark: true, expected: "light" },
    { value: "dark", desktopDark: false, expected: "dark" },
    { value: "sepia", desktopDark: true, expected: "dark" },
    { value: "", desktopDark: false, expected: "light" },
  ];
  it.each(fixed)("'$value' with a dark desktop $desktopDark gives $expected and ignores later changes", ({ value, desktopDark, expected }) => {
    desktop.matches = desktopDark;
    const cleanup = applyTheme(value);
    expect(theme()).toBe(expected);
    expect(desktop.listeners.size).toBe(0);
    desktop.switchTo(!desktopDark);
    expect(theme()).toBe(expected);
    cleanup();
  });

  it("drops the desktop listener when the theme changes from system to fixed", () => {
    const cleanup = applyTheme("system");
    expect(desktop.listeners.size).toBe(1);
    cleanup();
    applyTheme("light");
    desktop.switchTo(true);
    expect(theme()).toBe("light");
  });

  it("falls back to light when the page cannot ask the desktop", () => {
    delete (window as { matchMedia?: unknown }).matchMedia;
    applyTheme("system")();
    expect(theme()).toBe("light");
  });
});

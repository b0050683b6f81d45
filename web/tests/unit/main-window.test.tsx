import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hotkeyLabel, splitHint } from "../../src/views/HomeScreen";
import { MainWindow } from "../../src/views/MainWindow";
import type { Settings } from "../../src/types";
import { mount, type Screen } from "../support/screen";
import { installFakeNative, type FakeNative } from "../support/fake-native.js";
import { click, flush, SETTINGS, withSettings } from "./dom";

const READY = { engine_ready: true, model_ready: true, gpu_ready: false, gpu_pack_available: false };

let fake: FakeNative;
let screen: Screen | undefined;
let consoleErrors: string[];

async function open(answers: Record<string, unknown> = {}, hold: (cmd: string) => boolean = () => false) {
  fake = installFakeNative(window, { get_settings: SETTINGS, setup_status: READY, platform_warning: "", app_version: "0.1.7", ...answers });
  fake.hold = (call) => hold(call.cmd);
  screen = await mount(<MainWindow />);
  await flush();
}
const q = (selector: string) => screen!.query(selector);
const activeTab = () => q(".tabs button.active")?.getAttribute("data-tab");
const tabCaptions = () => [...screen!.container.querySelectorAll(".tabs button")].map((button) => button.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  consoleErrors = [];
  vi.spyOn(console, "error").mockImplementation((text) => void consoleErrors.push(String(text)));
});
afterEach(() => {
  screen?.unmount();
  screen = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("start", () => {
  const cases = [
    { name: "both present", status: READY, tab: "home" },
    { name: "engine missing", status: { ...READY, engine_ready: false }, tab: "setup" },
    { name: "model missing", status: { ...READY, model_ready: false }, tab: "setup" },
    { name: "a broken answer", status: {}, tab: "setup" },
  ];
  it.each(cases)("opens on the right tab with $name", async ({ status, tab }) => {
    await open({ setup_status: status });
    expect(activeTab()).toBe(tab);
    // The Models screen asks for the status again once it is shown.
    if (tab === "home") expect(fake.callsOf("setup_status")).toHaveLength(1);
    expect(fake.callsOf("platform_warning")).toHaveLength(1);
    expect(fake.callsOf("get_settings")).toHaveLength(1);
  });

  it("switches to Models when the late answer finds something missing, whatever tab was pressed", async () => {
    await open({ setup_status: { ...READY, model_ready: false } }, (cmd) => cmd === "setup_status");
    click(q('[data-tab="history"]'));
    expect(activeTab()).toBe("history");
    fake.releaseHeld();
    await flush();
    expect(activeTab()).toBe("setup");
  });

  it("goes on without what failed to load, logging each failure", async () => {
    await open({ get_settings: undefined, setup_status: undefined, platform_warning: undefined });
    expect(consoleErrors).toStrictEqual([
      "setup_status: unknown command setup_status",
      "platform_warning: unknown command platform_warning",
      "get_settings: unknown command get_settings",
    ]);
    expect(activeTab()).toBe("home");
    expect(q(".platform-warning")).toBeNull();
    expect(q(".hint kbd")?.textContent).toBe("Right Alt");
    expect(tabCaptions()).toStrictEqual(["ホーム", "設定", "履歴", "問題を報告", "モデル"]);
    click(q('[data-tab="settings"]'));
    expect(q(".content")?.textContent).toBe("読み込み中…");
  });
});

describe("title bar and Home", () => {
  it("follows recording, status and transcription", async () => {
    await open();
    const pills = () => [q(".titlebar .status")?.className, q(".titlebar .status")?.textContent, q(".mic")?.className, q(".mic")?.textContent];
    expect(pills()).toStrictEqual(["status", "待機", "mic", "待機中"]);
    fake.emit("recording-changed", true);
    await flush();
    expect(pills()).toStrictEqual(["status rec", "録音中", "mic on", "● 録音中…"]);
    fake.emit("status", "認識中…");
    fake.emit("recording-changed", false);
    await flush();
    expect(pills()).toStrictEqual(["status", "待機", "mic", "認識中…"]);
    expect(q(".last-text .muted")?.textContent).toBe("（まだありません）");
    fake.emit("transcription", "<b>こんにちは</b>");
    await flush();
    expect(pills()).toStrictEqual(["status", "待機", "mic", "待機中"]);
    expect(q(".last-text")?.textContent).toBe("<b>こんにちは</b>");
    expect(q(".last-text b")).toBeNull();
  });

  it("pulses the recording dot in steps while recording, and leaves it alone after", async () => {
    await open();
    const dot = () => (q(".titlebar .status .dot") as HTMLElement).style.opacity;
    fake.emit("recording-changed", true);
    await flush();
    expect(dot()).toBe("1");
    await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    expect(dot()).toBe("0.4");
    fake.emit("recording-changed", false);
    await flush();
    expect(dot()).toBe("");
    const timers = vi.getTimerCount();
    await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    expect([dot(), vi.getTimerCount()]).toStrictEqual(["", timers]);
  });

  it("pauses the title bar's pulse while the page is hidden and takes up the step due when shown", async () => {
    let visibility: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const show = async (state: DocumentVisibilityState) => {
      visibility = state;
      document.dispatchEvent(new Event("visibilitychange"));
      await flush();
    };
    await open();
    const dot = () => (q(".titlebar .status .dot") as HTMLElement).style.opacity;
    const atRest = vi.getTimerCount();
    fake.emit("recording-changed", true);
    await flush();
    await show("hidden");
    expect([dot(), vi.getTimerCount()]).toStrictEqual(["1", atRest]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    expect(dot()).toBe("1");
    await show("visible");
    expect(dot()).toBe("0.4");
    expect(vi.getTimerCount()).toBeGreaterThan(atRest);
  });

  it("leaves no timer of the title bar's pulse behind after each recording", async () => {
    await open();
    const atRest = vi.getTimerCount();
    const after: number[] = [];
    for (let recording = 0; recording < 3; recording++) {
      fake.emit("recording-changed", true);
      await flush();
      await act(async () => void (await vi.advanceTimersByTimeAsync(700)));
      expect(vi.getTimerCount()).toBeGreaterThan(atRest);
      fake.emit("recording-changed", false);
      await flush();
      after.push(vi.getTimerCount());
    }
    expect(after).toStrictEqual([atRest, atRest, atRest]);
  });

  it.each([
    [null, "Right Alt"],
    ["AltRight", "Right Alt"],
    ["AltLeft", "Left Alt"],
    ["ControlRight", "ControlRight"],
    ["CapsLock", "CapsLock"],
    ["F9", "F9"],
  ])("shows the key cap for the hotkey %s as %s", (hotkey, label) => {
    const settings = hotkey === null ? null : (withSettings((s) => void (s.hotkey = hotkey)) as Settings);
    expect(hotkeyLabel(settings)).toBe(label);
  });

  it.each([
    ["{key} を長押し", ["", " を長押し"]],
    ["Hold {key} down", ["Hold ", " down"]],
    ["no placeholder", ["no placeholder", ""]],
  ])("cuts the hint '%s' at its placeholder", (text, pieces) => {
    expect(splitHint(text)).toStrictEqual(pieces);
  });

  it("puts the key cap inside the hint and follows a new hotkey at once", async () => {
    await open();
    expect(q(".hint")?.textContent).toBe("Right Alt を長押ししている間だけ録音します。離すと文字起こしして、今カーソルのあるアプリへ挿入します。");
    fake.emit("settings-changed", { ...SETTINGS, hotkey: "ControlRight" });
    await flush();
    expect(q(".hint kbd")?.textContent).toBe("ControlRight");
  });
});

describe("warning bar, language and theme", () => {
  it("shows a platform warning above the tabs on every tab, with its settings link", async () => {
    await open({ platform_warning: "Wayland ではホットキーが届かないことがあります", open_privacy_settings: () => ({ error: "ignored" }) });
    for (const tab of ["home", "settings", "history"]) {
      click(q(`[data-tab="${tab}"]`));
      expect(q(".app > .platform-warning + nav.tabs")).not.toBeNull();
      expect(q(".platform-warning span")?.textContent).toBe("Wayland ではホットキーが届かないことがあります");
    }
    click(q(".platform-warning .link"));
    await flush();
    expect(fake.callsOf("open_privacy_settings").map((call) => call.args)).toStrictEqual([{ which: "input-monitoring" }]);
    expect(consoleErrors.filter((line) => line.includes("open_privacy_settings"))).toStrictEqual([]);
  });

  it("changes language and theme as soon as the settings change, native texts staying Japanese", async () => {
    await open();
    fake.emit("status", "認識中…");
    fake.emit("settings-changed", { ...SETTINGS, ui_language: "en", theme: "light" });
    await flush();
    expect(tabCaptions()).toStrictEqual(["Home", "Settings", "History", "Report a problem", "Models"]);
    expect(q(".mic")?.textContent).toBe("認識中…");
    expect(document.documentElement.dataset.theme).toBe("light");
    fake.emit("settings-changed", { ...SETTINGS, ui_language: "fr", theme: "dark" });
    await flush();
    expect(tabCaptions()[0]).toBe("ホーム");
    expect(document.documentElement.dataset.theme).toBe("dark");
  });

  it.each([
    ["ja", "ja"],
    ["en", "en"],
    ["zh", "zh-CN"],
    ["fr", "ja"],
  ])("gives the page the language of the display language %s as %s, so glyphs take its forms", async (code, lang) => {
    await open({ get_settings: undefined });
    expect(document.documentElement.lang).toBe("ja");
    fake.emit("settings-changed", { ...SETTINGS, ui_language: code });
    await flush();
    expect(document.documentElement.lang).toBe(lang);
  });

  it("turns the screens to English once the language save answers", async () => {
    await open({ update_settings: null, model_catalog: [], secret_is_plaintext: false });
    click(q('[data-tab="settings"]'));
    await flush();
    const select = q('[data-testid="settings-ui-language"]') as HTMLSelectElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(select, "en");
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flush();
    expect(q(".settings h3")?.textContent).toBe("AppearanceSaved");
    expect(tabCaptions()[1]).toBe("Settings");
  });
});

import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadProgress, ModelInfo, SetupStatus } from "../../src/types";
import { SetupScreen } from "../../src/views/SetupScreen";
import type { FakeNative } from "../support/fake-native.js";
import { advance, click, installFake, mount, t, type Screen } from "../support/screen";

const MIB = 1048576;
const GPU_REFUSAL = "Linux 版の GPU(CUDA) パッケージは現在準備中です。CPU版をお使いください。";

const statusOf = (changes: Partial<SetupStatus>): SetupStatus => ({
  engine_ready: false,
  gpu_ready: false,
  gpu_pack_available: false,
  model_ready: false,
  model: "small",
  installed_models: [],
  platform: "linux-x86_64",
  ...changes,
});
const catalog: ModelInfo[] = [
  { name: "base", label: "base（軽量）", size_mb: 142, installed: true },
  { name: "small", label: "small（おすすめ）", size_mb: 466, installed: false },
];

let fake: FakeNative;
let screen: Screen | null;
let status: SetupStatus;
let onReady: ReturnType<typeof vi.fn<() => void>>;
beforeEach(() => {
  vi.useFakeTimers();
  status = statusOf({});
  onReady = vi.fn<() => void>();
  fake = installFake({
    setup_status: () => ({ value: status }),
    model_catalog: () => ({ value: catalog }),
    download_engine: null,
    download_model: null,
  });
});
afterEach(async () => {
  screen?.unmount();
  screen = null;
  // Lets a download a test left running answer, so the next test starts with none under way.
  fake.releaseHeld({ value: null });
  await advance(0);
  vi.useRealTimers();
});

const show = async () => {
  screen = await mount(<SetupScreen t={t} onReady={onReady} />);
  await advance(0);
  return screen;
};
const buttons = () => screen!.all("button") as HTMLButtonElement[];
const progressOf = (payload: Partial<DownloadProgress>): DownloadProgress => ({
  kind: "model",
  label: "small",
  received: 0,
  total: 0,
  percent: 0,
  ...payload,
});

describe("Models screen", () => {
  it("shows only loading until a status has arrived, even when the refresh fails", async () => {
    fake.answers.setup_status = () => ({ error: "状態の取得に失敗" });
    const shown = await show();
    expect(shown.container.textContent).toBe("loading");
    expect(shown.query(".error")).toBeNull();
  });

  const engineCases = [
    { name: "engine missing", status: { engine_ready: false, gpu_pack_available: true }, badge: "1", note: "setup_engine_note", actions: ["setup_get_cpu"] },
    { name: "CPU engine with a GPU pack offered", status: { engine_ready: true, gpu_pack_available: true }, badge: "✓", note: "setup_engine_cpu_ready", actions: ["setup_get_gpu", "setup_gpu_note"] },
    { name: "CPU engine without a GPU pack", status: { engine_ready: true }, badge: "✓", note: "setup_engine_cpu_ready", actions: [] },
    { name: "GPU engine", status: { engine_ready: true, gpu_ready: true, gpu_pack_available: true }, badge: "✓", note: "setup_engine_gpu_ready", actions: [] },
  ];
  it.each(engineCases)("engine step: $name", async ({ status: changes, badge, note, actions }) => {
    status = statusOf(changes);
    const shown = await show();
    const step = shown.find('[data-testid="setup-engine"]');
    expect(step.querySelector(".badge")!.textContent).toBe(badge);
    expect(step.querySelector(".badge")!.classList.contains("ok")).toBe(badge === "✓");
    expect(step.querySelector(".setup-step-title")!.textContent).toBe("setup_engine");
    expect(step.querySelector(".setup-step-head .field-note")!.textContent).toBe(note);
    expect([...step.querySelectorAll(".setup-actions > *")].map((node) => node.textContent)).toEqual(actions);
  });

  it("lists the catalog in its order with sizes, the installed tag or a download button", async () => {
    status = statusOf({ engine_ready: true, model_ready: true });
    const shown = await show();
    const model = shown.find('[data-testid="setup-model"]');
    expect(model.querySelector(".badge")!.textContent).toBe("✓");
    expect(shown.all(".model-list li .model-label").map((node) => node.textContent)).toEqual(["base（軽量）", "small（おすすめ）"]);
    expect(shown.all(".model-list li .field-note").map((node) => node.textContent)).toEqual(["約 142 MB", "約 466 MB"]);
    const base = shown.find('[data-testid="model-base"]');
    expect(base.querySelector(".tag")!.textContent).toBe("setup_installed");
    expect(base.querySelector("button")).toBeNull();
    await click(shown.find('[data-testid="model-small"] [data-testid="setup-download"]'));
    expect(fake.callsOf("download_model")[0].args).toStrictEqual({ model: "small" });
  });

  const progressCases = [
    { name: "no total announced", payload: { kind: "engine-cpu", label: "whisper", received: 3 * MIB }, line: "whisper — 0%", note: null, width: "0%" },
    { name: "half of 10 MiB", payload: { received: 5 * MIB, total: 10 * MIB, percent: 50 }, line: "small — 50%", note: " 5 / 10 MB", width: "50%" },
    { name: "halves round upward", payload: { received: 1.5 * MIB, total: 2.49 * MIB, percent: 60 }, line: "small — 60%", note: " 2 / 2 MB", width: "60%" },
    { name: "more than announced", payload: { received: 12 * MIB, total: 10 * MIB, percent: 120 }, line: "small — 120%", note: " 12 / 10 MB", width: "100%" },
    { name: "a percent below zero", payload: { received: 0, total: MIB, percent: -3 }, line: "small — -3%", note: " 0 / 1 MB", width: "0%" },
  ];
  it.each(progressCases)("progress line: $name", async ({ payload, line, note, width }) => {
    const shown = await show();
    fake.emit("download-progress", progressOf(payload));
    await advance(0);
    const label = shown.find(".progress-box.card .progress-label");
    expect(label.firstChild!.textContent).toBe(line);
    expect(label.querySelector(".field-note")?.textContent ?? null).toBe(note);
    expect(shown.find<HTMLElement>(".progress-track > .progress-bar").style.width).toBe(width);
  });

  it("runs a download as one busy action, then drops the progress, refreshes and hands over", async () => {
    status = statusOf({ model_ready: true });
    const shown = await show();
    fake.hold = (call) => call.cmd === "download_engine";
    await click(shown.find(".setup-actions button.primary"));
    expect(fake.callsOf("download_engine")[0].args).toStrictEqual({ gpu: false });
    expect(buttons().every((button) => button.disabled)).toBe(true);
    await click(shown.find('[data-testid="setup-download"]'));
    expect(fake.callsOf("download_model")).toHaveLength(0);

    fake.emit("download-progress", progressOf({ kind: "engine-cpu", label: "whisper", received: MIB, total: 8 * MIB, percent: 12 }));
    await advance(0);
    expect(shown.text(".progress-label")).toBe("whisper — 12% 1 / 8 MB");
    expect(onReady).not.toHaveBeenCalled();

    status = statusOf({ engine_ready: true, model_ready: true });
    fake.releaseHeld();
    await advance(0);
    expect(shown.query(".progress-box")).toBeNull();
    expect(fake.callsOf("setup_status")).toHaveLength(2);
    expect(fake.callsOf("model_catalog")).toHaveLength(2);
    expect(shown.find('[data-testid="setup-engine"] .badge').textContent).toBe("✓");
    expect(onReady).toHaveBeenCalledTimes(1);
  });

  it("stays when shown with everything already installed", async () => {
    status = statusOf({ engine_ready: true, model_ready: true });
    const shown = await show();
    expect(shown.query(".setup-title")).not.toBeNull();
    await click(shown.find('[data-testid="setup-download"]'));
    expect(fake.callsOf("download_model")).toHaveLength(1);
    expect(onReady).not.toHaveBeenCalled();
  });

  it("shows a refusal as it comes, keeps the last progress and refreshes nothing", async () => {
    status = statusOf({ engine_ready: true, gpu_pack_available: true });
    const shown = await show();
    fake.hold = (call) => call.cmd === "download_engine";
    await click(shown.find('[data-testid="setup-get-gpu"]'));
    expect(fake.callsOf("download_engine")[0].args).toStrictEqual({ gpu: true });
    fake.emit("download-progress", progressOf({ label: "cuda", percent: 4 }));
    fake.releaseHeld({ error: GPU_REFUSAL });
    await advance(0);
    expect(shown.text(".error.small")).toBe(GPU_REFUSAL);
    expect(shown.text(".progress-label")).toBe("cuda — 4%");
    expect(fake.callsOf("setup_status")).toHaveLength(1);
    expect(buttons().every((button) => !button.disabled)).toBe(true);

    // The next action empties the error line first.
    fake.hold = () => false;
    await click(shown.find('[data-testid="setup-download"]'));
    expect(shown.query(".error")).toBeNull();
  });

  // Each button's progress and error show inside its own step or row, not under the list.
  const placeCases = [
    { name: "CPU engine", status: {}, button: '[data-testid="setup-engine"] button.primary', place: '[data-testid="setup-engine"]', progress: { kind: "engine-cpu", label: "認識エンジン" } },
    { name: "GPU engine", status: { engine_ready: true, gpu_pack_available: true }, button: '[data-testid="setup-get-gpu"]', place: '[data-testid="setup-engine"]', progress: { kind: "engine-cpu", label: "認識エンジン" } },
    { name: "a model", status: { engine_ready: true }, button: '[data-testid="model-small"] button', place: '[data-testid="model-small"]', progress: { label: "small" } },
  ];
  it.each(placeCases)("shows the progress and the error of the $name button beside it", async ({ status: changes, button, place, progress }) => {
    status = statusOf(changes);
    const shown = await show();
    fake.hold = (call) => call.cmd.startsWith("download_");
    await click(shown.find(button));
    fake.emit("download-progress", progressOf({ ...progress, received: MIB, total: 4 * MIB, percent: 25 }));
    await advance(0);
    expect(shown.all(".progress-box")).toHaveLength(1);
    expect(shown.find(place).querySelector(".progress-box .progress-label")!.textContent).toMatch(/ — 25% 1 \/ 4 MB$/);
    fake.releaseHeld({ error: "ダウンロード失敗: 接続できません" });
    await advance(0);
    expect(shown.all(".error")).toHaveLength(1);
    expect(shown.find(place).querySelector(".error.small")!.textContent).toBe("ダウンロード失敗: 接続できません");
    expect(shown.find(place).querySelector(".progress-box")).not.toBeNull();
  });

  it("shows a failed refresh under the intro until a refresh succeeds", async () => {
    const shown = await show();
    fake.answers.model_catalog = () => ({ error: "カタログの取得に失敗" });
    await act(async () => window.dispatchEvent(new Event("focus")));
    await advance(0);
    expect(shown.find(".setup-title + p + .setup-feedback").textContent).toBe("カタログの取得に失敗");
    fake.answers.model_catalog = () => ({ value: catalog });
    await act(async () => window.dispatchEvent(new Event("focus")));
    await advance(0);
    expect(shown.query(".error")).toBeNull();
  });

  it("notices an engine and a model installed from outside when the window is seen again", async () => {
    const shown = await show();
    expect(fake.callsOf("setup_status")).toHaveLength(1);

    // Hidden: nothing to refresh for.
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await act(async () => document.dispatchEvent(new Event("visibilitychange")));
    await advance(0);
    expect(fake.callsOf("setup_status")).toHaveLength(1);

    status = statusOf({ engine_ready: true });
    visibility.mockReturnValue("visible");
    await act(async () => document.dispatchEvent(new Event("visibilitychange")));
    await advance(0);
    expect(shown.find('[data-testid="setup-engine"] .badge').textContent).toBe("✓");
    expect(onReady).not.toHaveBeenCalled();

    status = statusOf({ engine_ready: true, model_ready: true });
    await act(async () => window.dispatchEvent(new Event("focus")));
    await advance(0);
    expect(onReady).toHaveBeenCalledTimes(1);
    visibility.mockRestore();

    // Gone: the tab no longer asks.
    shown.unmount();
    screen = null;
    await act(async () => window.dispatchEvent(new Event("focus")));
    await advance(0);
    expect(fake.callsOf("setup_status")).toHaveLength(3);
  });

  it("takes only the newest refresh when an older one answers last", async () => {
    const shown = await show();
    fake.hold = (call) => call.cmd === "setup_status";
    await act(async () => window.dispatchEvent(new Event("focus")));
    const older = fake.held.splice(0);
    status = statusOf({ engine_ready: true });
    await act(async () => window.dispatchEvent(new Event("focus")));
    fake.releaseHeld();
    await advance(0);
    expect(shown.find('[data-testid="setup-engine"] .badge').textContent).toBe("✓");
    for (const call of older) fake.answer(call, { value: statusOf({}) });
    await advance(0);
    expect(shown.find('[data-testid="setup-engine"] .badge').textContent).toBe("✓");
  });

  it("does not start a download that is still running when the tab is shown again", async () => {
    fake.hold = (call) => call.cmd === "download_model";
    let shown = await show();
    await click(shown.find('[data-testid="setup-download"]'));
    shown.unmount();
    screen = null;

    shown = await show();
    expect(shown.query(".progress-box")).toBeNull();
    expect(buttons().every((button) => button.disabled)).toBe(true);
    await click(shown.find('[data-testid="setup-download"]'));
    expect(fake.callsOf("download_model")).toHaveLength(1);

    status = statusOf({ engine_ready: false, model_ready: true });
    fake.releaseHeld();
    await advance(0);
    expect(shown.find('[data-testid="setup-model"] .badge').textContent).toBe("✓");
    expect(buttons().every((button) => !button.disabled)).toBe(true);
  });

  it("leaves the tab alone when a download ends after the screen is gone", async () => {
    fake.hold = (call) => call.cmd === "download_model";
    const shown = await show();
    await click(shown.find('[data-testid="setup-download"]'));
    shown.unmount();
    screen = null;
    status = statusOf({ engine_ready: true, model_ready: true });
    fake.releaseHeld();
    await advance(0);
    expect(onReady).not.toHaveBeenCalled();
    expect(fake.callsOf("setup_status")).toHaveLength(1);
  });
});

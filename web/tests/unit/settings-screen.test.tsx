import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseFillers, joinFillers } from "../../src/settings/fillers";
import { HOTKEY_OPTIONS } from "../../src/settings/options";
import type { Settings } from "../../src/types";
import { MainWindow } from "../../src/views/MainWindow";
import { mount, type Screen } from "../support/screen";
import { installFakeNative, type Call, type FakeNative } from "../support/fake-native.js";
import { after, choose, click, flush, SETTINGS, typeAndLeave, withSettings, type TestSettings } from "./dom";

const READY = { engine_ready: true, model_ready: true, gpu_ready: false, gpu_pack_available: false };
const CATALOG = [
  { name: "base", label: "base", size_mb: 142, installed: false },
  { name: "large-v3", label: "large-v3（最高精度）", size_mb: 2950, installed: true },
];

let fake: FakeNative;
let screen: Screen | undefined;
let consoleErrors: string[];

// The main window on its Settings tab, over a native side whose saves answer only when told.
async function openSettings(settings: TestSettings = SETTINGS, extra: Record<string, unknown> = {}) {
  fake = installFakeNative(window, {
    get_settings: settings,
    setup_status: READY,
    platform_warning: "",
    model_catalog: CATALOG,
    secret_is_plaintext: false,
    ...extra,
  });
  fake.hold = (call) => call.cmd === "update_settings";
  screen = await mount(<MainWindow />);
  await flush();
  click(screen!.query('[data-tab="settings"]'));
  await flush();
}
const saves = () => fake.callsOf("update_settings").map((call) => call.args.settings as Settings);
const held = (): Call[] => fake.held.filter((call) => call.cmd === "update_settings");
async function answerNextSave(result: { value: unknown } | { error: unknown } = { value: null }) {
  const call = fake.held.shift();
  if (!call) throw new Error("no save waiting");
  fake.answer(call, result);
  await flush();
}
const q = (selector: string) => screen!.query(selector);
const flash = () => q(".saved-flash")?.textContent ?? "";
const failure = () => q('.save-failed[role="alert"]')?.textContent ?? "";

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

describe("saving", () => {
  it("sends quick changes one at a time, each on top of the ones before and of native changes", async () => {
    await openSettings();
    click(q('[data-testid="settings-sound-feedback"]'));
    choose(q('[data-testid="settings-theme"]'), "dark");
    choose(q('[data-testid="settings-hotkey"]'), "F9");
    await flush();
    // The controls show the changes under way.
    expect((q('[data-testid="settings-hotkey"]') as HTMLSelectElement).value).toBe("F9");
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toStrictEqual({ ...SETTINGS, sound_feedback: false });

    await answerNextSave();
    expect(flash()).toBe("保存しました");
    expect(saves()).toHaveLength(2);
    expect(saves()[1]).toStrictEqual({ ...SETTINGS, sound_feedback: false, theme: "dark" });

    // A rule learned by voice arrives while the second save is under way.
    const learned = { ...saves()[1], replacements: [{ from: "のる", to: "NOLU", enabled: true }] };
    fake.emit("settings-changed", learned);
    await flush();
    await answerNextSave();
    expect(saves()).toHaveLength(3);
    expect(saves()[2]).toStrictEqual({ ...learned, hotkey: "F9" });
    await answerNextSave();
    expect(held()).toHaveLength(0);
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect((q('[data-testid="settings-hotkey"]') as HTMLSelectElement).value).toBe("F9");
    expect(q(".repl-row input")).toHaveProperty("value", "のる");
  });

  it("sends a change again when the native side changed the settings during its save", async () => {
    await openSettings();
    click(q('[data-testid="settings-sound-feedback"]'));
    await flush();
    // A correction learned just before the save reached the native side; the save replaced it.
    const learned = { ...SETTINGS, replacements: [{ from: "のる", to: "NOLU", enabled: true }] };
    fake.emit("settings-changed", learned);
    fake.emit("settings-changed", saves()[0]);
    await flush();
    await answerNextSave();
    expect(saves()).toHaveLength(2);
    expect(saves()[1]).toStrictEqual({ ...learned, sound_feedback: false });
    await answerNextSave();
    expect(held()).toHaveLength(0);
    expect(q('[data-testid="settings-sound-feedback"]')).toHaveProperty("checked", false);
  });

  it("keeps the flash for 1600 ms after the last answer, restarting it at each", async () => {
    await openSettings();
    click(q('[data-testid="settings-auto-enter"]'));
    await flush();
    await answerNextSave();
    await after(1000);
    click(q('[data-testid="settings-auto-enter"]'));
    await flush();
    await answerNextSave();
    await after(1000);
    expect(flash()).toBe("保存しました");
    await after(599);
    expect(flash()).toBe("保存しました");
    await after(1);
    expect(flash()).toBe("");
  });

  it("shows a failed save, keeps the stored choice and the typed text, and logs the error", async () => {
    await openSettings();
    choose(q('[data-testid="settings-mode"]'), "toggle");
    await flush();
    await answerNextSave({ error: "設定の保存に失敗: 書き込めません" });
    // Shown in a line that stays in view, not beside the first heading, the fixed phrase first
    // and then the native side's cause.
    expect(failure()).toBe("保存に失敗しました: 設定の保存に失敗: 書き込めません");
    expect(flash()).toBe("");
    expect(consoleErrors).toContain("update_settings: 設定の保存に失敗: 書き込めません");
    expect((q('[data-testid="settings-mode"]') as HTMLSelectElement).value).toBe("hold");

    typeAndLeave(q("#dictionary"), "NOLU, ノル");
    await flush();
    expect(saves()[1].dictionary).toBe("NOLU, ノル");
    await answerNextSave({ error: "設定の保存に失敗: 書き込めません" });
    expect(q("#dictionary")).toHaveProperty("value", "NOLU, ノル");
    await after(1600);
    expect(failure()).toBe("");

    // The next change starts from the stored settings, without the failed ones.
    click(q('[data-testid="settings-sound-feedback"]'));
    await flush();
    expect(saves()[2]).toStrictEqual({ ...SETTINGS, sound_feedback: false });
  });

  it("saves a text field when it is left changed, exactly as typed", async () => {
    await openSettings();
    typeAndLeave(q("#dictionary"), null);
    await flush();
    expect(saves()).toHaveLength(0);
    typeAndLeave(q("#dictionary"), "  Claude Code\nNOLU ");
    await flush();
    expect(saves()).toStrictEqual([{ ...SETTINGS, dictionary: "  Claude Code\nNOLU " }]);
  });

  it("shows every model of the catalogue and keeps one outside the three choices", async () => {
    await openSettings(withSettings((s) => void (s.model = "large-v3")));
    const select = q('[data-testid="settings-model"]') as HTMLSelectElement;
    expect(select.value).toBe("large-v3");
    expect(select.selectedOptions[0].textContent).toBe("large-v3（最高精度）");
    expect([...select.options].map((option) => option.value)).toStrictEqual(["base", "small", "medium", "large-v3"]);
    click(q('[data-testid="settings-auto-enter"]'));
    await flush();
    expect(saves()[0].model).toBe("large-v3");
  });
});

describe("fillers", () => {
  const cases = [
    { text: "えー, あのー\nなんか、", list: ["えー", "あのー", "なんか"] },
    { text: "", list: [] },
    { text: " 、 ,\r\n ", list: [] },
    { text: "えー，あのー", list: ["えー，あのー"] },
    { text: "えー あのー", list: ["えー あのー"] },
    { text: "まぁ、まぁ", list: ["まぁ", "まぁ"] },
  ];
  it.each(cases)("'$text' reads as $list", ({ text, list }) => {
    expect(parseFillers(text)).toStrictEqual(list);
  });

  it("shows the list joined with 、 and saves at every leaving, changed or not", async () => {
    await openSettings(withSettings((s) => ((s.personal_learning = true), (s.filler_removal = true))));
    const area = q('[data-testid="settings-fillers"]');
    expect(area).toHaveProperty("value", joinFillers(SETTINGS.fillers));
    expect(area).toHaveProperty("value", "えーと、あのー");
    typeAndLeave(area, null);
    await flush();
    await answerNextSave();
    typeAndLeave(area, "えー, あのー\nなんか、");
    await flush();
    expect(saves().map((s) => s.fillers)).toStrictEqual([["えーと", "あのー"], ["えー", "あのー", "なんか"]]);
  });

  it("hides the learning controls while learning is off and keeps their values", async () => {
    await openSettings(withSettings((s) => void (s.filler_removal = true)));
    expect(q('[data-testid="settings-filler-removal"]')).toBeNull();
    expect(q('[data-testid="settings-correction-hotkey"]')).toBeNull();
    click(q('[data-testid="settings-personal-learning"]'));
    await flush();
    expect(saves()[0]).toStrictEqual({ ...SETTINGS, personal_learning: true, filler_removal: true });
    expect(q('[data-testid="settings-fillers"]')).not.toBeNull();
  });
});

describe("correction key", () => {
  it.each(HOTKEY_OPTIONS.map((option) => option.value))("is never offered the hotkey %s", async (hotkey) => {
    await openSettings(withSettings((s) => ((s.personal_learning = true), (s.hotkey = hotkey))));
    const options = [...(q('[data-testid="settings-correction-hotkey"]') as HTMLSelectElement).options];
    expect(options.map((option) => option.value)).toStrictEqual(["", ...HOTKEY_OPTIONS.map((o) => o.value).filter((v) => v !== hotkey)]);
    expect(options[0].textContent).toBe("使わない");
  });

  it("shows its first choice when the hotkey becomes the correction key, which stays stored", async () => {
    await openSettings(withSettings((s) => void (s.personal_learning = true)));
    choose(q('[data-testid="settings-hotkey"]'), "ControlRight");
    await flush();
    expect(saves()[0]).toMatchObject({ hotkey: "ControlRight", correction_hotkey: "ControlRight" });
    expect((q('[data-testid="settings-correction-hotkey"]') as HTMLSelectElement).value).toBe("");
  });
});

describe("AI formatting", () => {
  const cases = [
    { provider: "openai", note: "例: gpt-4o-mini", placeholder: "gpt-4o-mini", baseUrl: false },
    { provider: "anthropic", note: "例: claude-sonnet-5", placeholder: "claude-sonnet-5", baseUrl: false },
    { provider: "deepseek", note: "例: deepseek-chat", placeholder: "deepseek-chat", baseUrl: false },
    { provider: "kie", note: "", placeholder: "", baseUrl: false },
    { provider: "custom", note: "使うAPIのモデル名", placeholder: "", baseUrl: true },
    { provider: "mistral", note: "", placeholder: "", baseUrl: false },
  ];
  it.each(cases)("$provider shows its model note and placeholder", async ({ provider, note, placeholder, baseUrl }) => {
    await openSettings(withSettings((s) => ((s.ai.enabled = true), (s.ai.provider = provider))));
    const model = q("#ai-model") as HTMLInputElement;
    expect(model.placeholder).toBe(placeholder);
    expect(q('label[for="ai-model"] .field-note')?.textContent ?? "").toBe(note);
    expect(q("#ai-base") !== null).toBe(baseUrl);
    expect(q("#ai-key")).toMatchObject({ type: "password", autocomplete: "off" });
    expect(q('[data-testid="settings-ai-test"]')).not.toBeNull();
    expect(q(".warn")).not.toBeNull();
  });

  it("hides the provider controls while off and locks the presets", async () => {
    await openSettings();
    for (const selector of ['[data-testid="settings-ai-provider"]', "#ai-key", "#ai-model", "#ai-base", '[data-testid="settings-ai-test"]', ".warn", ".api-hint"])
      expect(q(selector), selector).toBeNull();
    expect(q(".online-notice-title")?.textContent).toBe("⚠ オンでインターネット接続が発生します");
    expect(q(".presets")?.className).toBe("presets disabled");
    expect(q(".presets-head .tag")?.textContent).toBe("AI連携オフのため無効");
    const radios = [...screen!.container.querySelectorAll<HTMLInputElement>('input[name="preset"]')];
    expect(radios.map((radio) => [radio.value, radio.checked, radio.disabled])).toStrictEqual([
      ["tidy", true, true],
      ["organize", false, true],
      ["custom", false, true],
    ]);
    expect([...screen!.container.querySelectorAll(".preset-desc")].map((d) => d.textContent)).toStrictEqual([
      "意味を変えずに、読みやすく整えてください。句読点を補い、言い淀みを取…",
      "短い…",
    ]);
  });

  it("tests the connection and shows the answer or the error as it comes", async () => {
    await openSettings(withSettings((s) => void (s.ai.enabled = true)));
    fake.hold = (call) => call.cmd === "ai_test" || call.cmd === "update_settings";
    click(q('[data-testid="settings-ai-test"]'));
    await flush();
    expect(q('[data-testid="settings-ai-test"]')).toMatchObject({ disabled: true, textContent: "テスト中…" });
    fake.answer(fake.held.shift()!, { value: "今日はテストです。" });
    await flush();
    expect(q('[data-testid="settings-ai-result"]')?.textContent).toBe("接続できました: 今日はテストです。");
    click(q('[data-testid="settings-ai-test"]'));
    await flush();
    fake.answer(fake.held.shift()!, { error: "カスタムプロバイダのベースURLが未設定です" });
    await flush();
    expect(q('p.error.small[data-testid="settings-ai-result"]')?.textContent).toBe("カスタムプロバイダのベースURLが未設定です");
    expect(q('[data-testid="settings-ai-test"]')).toMatchObject({ disabled: false, textContent: "接続をテスト" });
  });

  it("clears the base URL with the switch away from custom, in the same save", async () => {
    await openSettings(withSettings((s) => ((s.ai.enabled = true), (s.ai.provider = "custom"))));
    typeAndLeave(q("#ai-base"), "http://127.0.0.1:27219/v1");
    choose(q('[data-testid="settings-ai-provider"]'), "anthropic");
    await flush();
    expect(q("#ai-base")).toBeNull();
    await answerNextSave();
    await answerNextSave();
    expect(saves().map((saved) => [saved.ai.provider, saved.ai.base_url])).toStrictEqual([
      ["custom", "http://127.0.0.1:27219/v1"],
      ["anthropic", ""],
    ]);
    // A base URL written into settings.json by hand goes too: the screen does not show it.
    choose(q('[data-testid="settings-ai-provider"]'), "custom");
    await flush();
    expect(q("#ai-base")).toHaveProperty("value", "");
    await answerNextSave();
    fake.emit("settings-changed", withSettings((s) => ((s.ai.enabled = true), (s.ai.provider = "openai"), (s.ai.base_url = "http://proxy.test/v1"))));
    await flush();
    choose(q('[data-testid="settings-ai-provider"]'), "deepseek");
    await flush();
    expect(saves().at(-1)?.ai).toMatchObject({ provider: "deepseek", base_url: "" });
  });

  const aiChanges = [
    { field: "provider", provider: "openai", change: () => choose(q('[data-testid="settings-ai-provider"]'), "anthropic") },
    { field: "model", provider: "openai", change: () => typeAndLeave(q("#ai-model"), "gpt-4.1") },
    { field: "key", provider: "openai", change: () => typeAndLeave(q("#ai-key"), "sk-other") },
    { field: "base URL", provider: "custom", change: () => typeAndLeave(q("#ai-base"), "http://127.0.0.1:1/v1") },
  ];
  it.each(aiChanges)("clears the test result when the $field changes, also for a test still running", async ({ provider, change }) => {
    await openSettings(withSettings((s) => ((s.ai.enabled = true), (s.ai.provider = provider))), { update_settings: null });
    fake.hold = (call) => call.cmd === "ai_test";
    const result = () => q('[data-testid="settings-ai-result"]')?.textContent ?? "";
    const test = async (answer: { value: unknown } | { error: unknown }) => {
      click(q('[data-testid="settings-ai-test"]'));
      await flush();
      fake.answer(fake.held.shift()!, answer);
      await flush();
    };
    await test({ value: "今日はテストです。" });
    expect(result()).toBe("接続できました: 今日はテストです。");
    // A change outside the AI connection keeps it.
    click(q('[data-testid="settings-sound-feedback"]'));
    await flush();
    expect(result()).toBe("接続できました: 今日はテストです。");
    change();
    await flush();
    expect(result()).toBe("");

    click(q('[data-testid="settings-ai-test"]'));
    await flush();
    typeAndLeave(q("#ai-model"), "changed-while-testing");
    await flush();
    fake.answer(fake.held.shift()!, { error: "AIに接続できません" });
    await flush();
    expect(result()).toBe("");
    expect(q('[data-testid="settings-ai-test"]')).toHaveProperty("disabled", false);
    await test({ error: "AIに接続できません" });
    expect(result()).toBe("AIに接続できません");
  });

  it("marks the key warning when the key would be stored in plain text", async () => {
    await openSettings(withSettings((s) => void (s.ai.enabled = true)), { secret_is_plaintext: true });
    expect(q(".warn")?.className).toBe("warn small plaintext");
  });

  it("offers the custom instruction only for the custom preset", async () => {
    await openSettings(withSettings((s) => void (s.ai.enabled = true)));
    expect(q("#ai-prompt")).toBeNull();
    click(q('input[name="preset"][value="custom"]'));
    await flush();
    expect(saves()[0].ai).toStrictEqual({ ...SETTINGS.ai, enabled: true, active_preset: "custom" });
    expect(q(".presets #ai-prompt")).not.toBeNull();
  });
});

describe("replacement rules", () => {
  const three = withSettings((s) => {
    s.replacements = [
      { from: "のる", to: "NOLU", enabled: true },
      { from: "くろーど", to: "Claude", enabled: false },
      { from: "てすと", to: "テスト", enabled: true },
    ];
  });
  const texts = () => [...screen!.container.querySelectorAll<HTMLInputElement>(".repl-row input.text-input")].map((input) => input.value);

  it("removes the row that was pressed, with its own texts", async () => {
    await openSettings(three);
    expect(q(".report-actions .field-note")?.textContent).toBe("上から順に適用されます");
    click(screen!.container.querySelectorAll(".repl-row .ghost")[1]);
    await flush();
    expect(texts()).toStrictEqual(["のる", "NOLU", "てすと", "テスト"]);
    await answerNextSave();
    expect(saves()[0].replacements).toStrictEqual([three.replacements[0], three.replacements[2]]);
    expect(texts()).toStrictEqual(["のる", "NOLU", "てすと", "テスト"]);
  });

  it("brings a row back with its texts when its removal fails", async () => {
    await openSettings(three);
    click(screen!.container.querySelectorAll(".repl-row .ghost")[0]);
    await flush();
    await answerNextSave({ error: "設定の保存に失敗: x" });
    expect(texts()).toStrictEqual(["のる", "NOLU", "くろーど", "Claude", "てすと", "テスト"]);
  });

  it("adds an empty rule switched on and edits one rule at its place", async () => {
    await openSettings();
    expect(q(".muted.small")?.textContent).toBe("まだルールがありません");
    click(q('[data-testid="settings-repl-add"]'));
    await flush();
    await answerNextSave();
    expect(q(".report-actions .field-note")).toBeNull();
    typeAndLeave(q(".repl-row input.text-input"), "のる");
    await flush();
    expect(saves().map((s) => s.replacements)).toStrictEqual([
      [{ from: "", to: "", enabled: true }],
      [{ from: "のる", to: "", enabled: true }],
    ]);
  });
});

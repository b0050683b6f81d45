import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as commands from "../../src/commands";
import * as events from "../../src/events";
import type { Report, Settings } from "../../src/types";
import { installFakeNative, type FakeNative } from "../support/fake-native.js";

const settings = { hotkey: "AltRight", theme: "dark" } as unknown as Settings;
const report: Report = { message: "落ちた", steps: "", email: "", include_diagnostics: true };

let fake: FakeNative;
beforeEach(() => {
  process.env.TZ = "Asia/Tokyo";
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-01-03T00:05:07.045Z")); // 09:05:07 in Tokyo
  fake = installFakeNative(window);
  fake.respond = (call) => ({ value: { echo: call.cmd, created_at: "2026-01-03 09:05:07" } });
});
afterEach(() => vi.useRealTimers());

describe("command wrappers", () => {
  const cases: { name: string; call: () => Promise<unknown>; cmd: string; args: Record<string, unknown> }[] = [
    { name: "getSettings", call: () => commands.getSettings(), cmd: "get_settings", args: {} },
    { name: "updateSettings", call: () => commands.updateSettings(settings), cmd: "update_settings", args: { settings } },
    { name: "openUrl", call: () => commands.openUrl("https://example.org/"), cmd: "open_url", args: { url: "https://example.org/" } },
    { name: "appVersion", call: () => commands.appVersion(), cmd: "app_version", args: {} },
    { name: "aiTest", call: () => commands.aiTest(), cmd: "ai_test", args: {} },
    { name: "historyList()", call: () => commands.historyList(), cmd: "history_list", args: { query: "", limit: 200 } },
    { name: "historyList(q, n)", call: () => commands.historyList("会議", 5), cmd: "history_list", args: { query: "会議", limit: 5 } },
    { name: "historyDelete", call: () => commands.historyDelete(42), cmd: "history_delete", args: { id: 42 } },
    { name: "historyClear", call: () => commands.historyClear(), cmd: "history_clear", args: {} },
    { name: "historyExportCsv()", call: () => commands.historyExportCsv(), cmd: "history_export_csv", args: { query: "", stamp: "20260103-090507" } },
    { name: "historyExportCsv(q)", call: () => commands.historyExportCsv("a\"b"), cmd: "history_export_csv", args: { query: "a\"b", stamp: "20260103-090507" } },
    { name: "setupStatus", call: () => commands.setupStatus(), cmd: "setup_status", args: {} },
    { name: "modelCatalog", call: () => commands.modelCatalog(), cmd: "model_catalog", args: {} },
    { name: "downloadEngine", call: () => commands.downloadEngine(false), cmd: "download_engine", args: { gpu: false } },
    { name: "downloadModel", call: () => commands.downloadModel("large-v3-turbo"), cmd: "download_model", args: { model: "large-v3-turbo" } },
    { name: "platformWarning", call: () => commands.platformWarning(), cmd: "platform_warning", args: {} },
    { name: "openPrivacySettings", call: () => commands.openPrivacySettings("input-monitoring"), cmd: "open_privacy_settings", args: { which: "input-monitoring" } },
    { name: "getDiagnostics", call: () => commands.getDiagnostics(), cmd: "get_diagnostics", args: {} },
    { name: "secretIsPlaintext", call: () => commands.secretIsPlaintext(), cmd: "secret_is_plaintext", args: {} },
    {
      name: "submitReport",
      call: () => commands.submitReport(report),
      cmd: "submit_report",
      args: { report, stamp: "20260103-090507", createdAt: "2026-01-03T00:05:07.045Z" },
    },
  ];

  it.each(cases)("$name sends exactly its arguments and hands the result back unchanged", async ({ call, cmd, args }) => {
    const result = await call();
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].cmd).toBe(cmd);
    expect(fake.calls[0].args).toStrictEqual(args);
    expect(result).toStrictEqual({ echo: cmd, created_at: "2026-01-03 09:05:07" });
  });

  it("rejects with the native error text itself", async () => {
    fake.respond = () => ({ error: "開けないURLです: http://x" });
    await expect(commands.openUrl("http://x")).rejects.toBe("開けないURLです: http://x");
  });

  it("answers null for a command without a result", async () => {
    fake.respond = () => ({ value: null });
    await expect(commands.historyClear()).resolves.toBeNull();
  });
});

describe("event wrappers", () => {
  const cases = [
    { name: "onRecordingChanged", on: events.onRecordingChanged, event: "recording-changed", payload: true },
    { name: "onTranscription", on: events.onTranscription, event: "transcription", payload: "こんにちは" },
    { name: "onStatus", on: events.onStatus, event: "status", payload: "<b>認識中…</b>" },
    { name: "onSettingsChanged", on: events.onSettingsChanged, event: "settings-changed", payload: { theme: "light" } },
    {
      name: "onDownloadProgress",
      on: events.onDownloadProgress,
      event: "download-progress",
      payload: { kind: "model", label: "small", received: 10, total: 0, percent: 0 },
    },
  ];

  beforeEach(() => {
    fake = installFakeNative(window);
  });

  it.each(cases)("$name listens to its event and hands on the payload alone", async ({ on, event, payload }) => {
    const seen: unknown[] = [];
    const unlisten = await (on as (handler: (payload: unknown) => void) => Promise<() => Promise<void>>)((p) => seen.push(p));
    const [listenCall] = fake.calls;
    expect(listenCall.cmd).toBe("plugin:event|listen");
    expect(listenCall.args).toStrictEqual({ event, target: { kind: "Any" }, handler: expect.any(Number) });

    fake.emit("some-other-event", "ignored");
    fake.emit(event, payload);
    await vi.waitFor(() => expect(seen).toStrictEqual([payload]));

    await unlisten();
    const unlistenCall = fake.calls[1];
    expect(unlistenCall.cmd).toBe("plugin:event|unlisten");
    expect(unlistenCall.args).toStrictEqual({ event, eventId: 1 });
  });

  it("calls the history-changed handler without an argument", async () => {
    const handler = vi.fn();
    await events.onHistoryChanged(handler);
    expect(fake.calls[0].args.event).toBe("history-changed");
    fake.emit("history-changed", null);
    await vi.waitFor(() => expect(handler).toHaveBeenCalledTimes(1));
    expect(handler.mock.calls[0]).toStrictEqual([]);
  });

  it("stops delivering once unlistened, even if the native side still sends", async () => {
    const handler = vi.fn();
    const unlisten = await events.onStatus(handler);
    const { handler: handlerId } = fake.calls[0].args;
    await unlisten();
    window.__nolu_receive!(JSON.stringify({ kind: "event", event: "status", listener: 1, handler: handlerId, payload: "late" }));
    expect(handler).not.toHaveBeenCalled();
  });

  it("rejects a listen the native side refuses", async () => {
    fake.respond = () => ({ error: "refused" });
    await expect(events.onStatus(() => {})).rejects.toBe("refused");
  });
});

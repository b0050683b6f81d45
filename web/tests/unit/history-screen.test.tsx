import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HistoryEntry } from "../../src/types";
import { HistoryScreen } from "../../src/views/HistoryScreen";
import type { Call, FakeNative } from "../support/fake-native.js";
import { advance, click, installFake, mount, t, typeInto, type Screen } from "../support/screen";

const entry = (id: number, text: string, app = ""): HistoryEntry => ({
  id,
  text,
  app,
  created_at: `2026-01-03 09:0${id}:00`,
});
const rows = [entry(3, "三行目\n  字下げ", "firefox"), entry(2, "二つ目"), entry(1, "最初")];

let fake: FakeNative;
let screen: Screen;
let writeText: ReturnType<typeof vi.fn<(text: string) => Promise<void>>>;
beforeEach(() => {
  process.env.TZ = "Asia/Tokyo";
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-01-03T00:05:07.045Z")); // 09:05:07 in Tokyo
  fake = installFake({
    history_list: rows,
    history_delete: null,
    history_clear: null,
    history_export_csv: "/home/u/.nolu/exports/nolu-history-20260103-090507.csv",
  });
  writeText = vi.fn((_text: string) => Promise.resolve());
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
});
afterEach(() => {
  screen?.unmount();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const show = async () => {
  screen = await mount(<HistoryScreen t={t} />);
};
const loads = () => fake.callsOf("history_list").map((call) => call.args.query);
const shownTexts = () => screen.all(".history-item .history-text").map((node) => node.textContent);
const search = () => screen.find("input.search");
const exportButton = () => screen.find("[data-testid=history-export]");
const clearButton = () => screen.find(".history-bar button.danger");
const copyButtons = () => screen.all(".history-item [data-testid=history-copy]");

describe("history loading", () => {
  it("loads 200 ms after showing, and once 200 ms after the last keystroke", async () => {
    await show();
    await advance(199);
    expect(loads()).toEqual([]);
    await advance(1);
    expect(fake.callsOf("history_list")[0].args).toStrictEqual({ query: "", limit: 200 });

    for (const typed of ["会", "会議", "会議室"]) {
      await typeInto(search(), typed);
      await advance(120);
    }
    expect(loads()).toEqual([""]);
    await advance(80);
    expect(loads()).toEqual(["", "会議室"]);

    await typeInto(search(), "");
    await advance(200);
    expect(loads()).toEqual(["", "会議室", ""]);
  });

  it("shows only the answer to the newest search when an older one answers late", async () => {
    await show();
    await advance(200);
    fake.hold = (call) => call.cmd === "history_list";
    await typeInto(search(), "a");
    await advance(200);
    await typeInto(search(), "ab");
    await advance(200);
    const [older, newer] = fake.held.splice(0) as [Call, Call];
    expect([older.args.query, newer.args.query]).toEqual(["a", "ab"]);

    fake.answer(newer, { value: [entry(2, "ab の結果")] });
    await advance(0);
    fake.answer(older, { value: [entry(1, "a の結果"), entry(4, "古い")] });
    await advance(0);
    expect(shownTexts()).toEqual(["ab の結果"]);

    // A late error of an older search does not show either.
    await typeInto(search(), "abc");
    await advance(200);
    await typeInto(search(), "abcd");
    await advance(200);
    const [stale, fresh] = fake.held.splice(0) as [Call, Call];
    fake.answer(fresh, { value: [entry(5, "abcd の結果")] });
    await advance(0);
    fake.answer(stale, { error: "履歴DBが未初期化" });
    await advance(0);
    expect(shownTexts()).toEqual(["abcd の結果"]);
    expect(screen.query(".error")).toBeNull();
  });

  it("reloads at once with the current search on history-changed", async () => {
    await show();
    await typeInto(search(), "会議");
    await advance(200);
    fake.answers.history_list = [entry(9, "新しい会議"), ...rows];
    fake.emit("history-changed", null);
    await advance(0);
    expect(loads()).toEqual(["会議", "会議"]);
    expect(shownTexts()[0]).toBe("新しい会議");
  });

  it("shows each entry with its stamp as received, its app chip and its text as typed", async () => {
    await show();
    await advance(200);
    const items = screen.all(".history-list > .history-item");
    expect(items).toHaveLength(3);
    expect(items[0].querySelector(".history-meta")!.textContent).toBe("2026-01-03 09:03:00firefox");
    expect(items[0].querySelector(".app-chip")!.textContent).toBe("firefox");
    expect(items[1].querySelector(".app-chip")).toBeNull();
    expect(items[0].querySelector(".history-text")!.textContent).toBe("三行目\n  字下げ");
    expect(exportButton().hasAttribute("disabled")).toBe(false);
  });

  const emptyCases = [
    { name: "no search", typed: "", message: "history_empty" },
    { name: "a search", typed: "zzz", message: "history_no_match" },
    { name: "a search of blanks", typed: "   ", message: "history_no_match" },
  ];
  it.each(emptyCases)("an empty list under $name says $message and disables export and delete-all", async ({ typed, message }) => {
    fake.answers.history_list = [];
    await show();
    await typeInto(search(), typed);
    await advance(200);
    expect(screen.query(".history-list")).toBeNull();
    expect(screen.text("p.muted")).toBe(message);
    expect(exportButton().hasAttribute("disabled")).toBe(true);
    expect(clearButton().hasAttribute("disabled")).toBe(true);
  });
});

describe("history actions", () => {
  beforeEach(async () => {
    await show();
    await advance(200);
  });

  it("copies an entry and shows the copied caption on the last one copied for 1200 ms", async () => {
    await click(copyButtons()[0]);
    expect(writeText).toHaveBeenLastCalledWith("三行目\n  字下げ");
    await advance(600);
    await click(copyButtons()[1]);
    expect(writeText).toHaveBeenLastCalledWith("二つ目");
    expect(copyButtons().map((button) => button.textContent)).toEqual(["history_copy", "history_copied", "history_copy"]);
    await advance(1199);
    expect(copyButtons()[1].textContent).toBe("history_copied");
    await advance(1);
    expect(copyButtons()[1].textContent).toBe("history_copy");
  });

  it("shows the export notice with the written path for 8 s, counted from the latest export", async () => {
    await click(exportButton());
    expect(fake.callsOf("history_export_csv")[0].args).toStrictEqual({ query: "", stamp: "20260103-090507" });
    expect(screen.text(".notice")).toBe("history_exported: /home/u/.nolu/exports/nolu-history-20260103-090507.csv");

    await advance(5000);
    await typeInto(search(), "会議");
    await click(exportButton());
    expect(fake.callsOf("history_export_csv")[1].args).toStrictEqual({ query: "会議", stamp: "20260103-090512" });
    await advance(7990);
    expect(screen.query(".notice")).not.toBeNull();
    await advance(10);
    expect(screen.query(".notice")).toBeNull();
  });

  it("drops a deleted entry without a reload", async () => {
    await click(screen.all(".history-item button.ghost")[1]);
    expect(fake.callsOf("history_delete")[0].args).toStrictEqual({ id: 2 });
    expect(shownTexts()).toEqual(["三行目\n  字下げ", "最初"]);
    expect(loads()).toHaveLength(1);
  });

  it("clears everything only after the confirmation", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await click(clearButton());
    expect(confirm).toHaveBeenCalledWith("history_confirm_clear");
    expect(fake.callsOf("history_clear")).toHaveLength(0);
    expect(shownTexts()).toHaveLength(3);

    confirm.mockReturnValue(true);
    await click(clearButton());
    expect(fake.callsOf("history_clear")[0].args).toStrictEqual({});
    expect(screen.query(".history-list")).toBeNull();
    expect(screen.text("p.muted")).toBe("history_empty");
  });

  const failures = [
    { name: "copy", fail: () => writeText.mockRejectedValue(new Error("clipboard denied")), act: () => copyButtons()[0], error: "clipboard denied" },
    { name: "delete", fail: () => (fake.answers.history_delete = () => ({ error: "履歴の削除に失敗: busy" })), act: () => screen.all(".history-item button.ghost")[0], error: "履歴の削除に失敗: busy" },
    { name: "export", fail: () => (fake.answers.history_export_csv = () => ({ error: "CSVの書き出しに失敗: 容量不足" })), act: exportButton, error: "CSVの書き出しに失敗: 容量不足" },
    { name: "delete-all", fail: () => (fake.answers.history_clear = () => ({ error: "履歴DBが未初期化" })), act: clearButton, error: "履歴DBが未初期化" },
    { name: "reload", fail: () => (fake.answers.history_list = () => ({ error: "履歴DBが未初期化" })), act: null, error: "履歴DBが未初期化" },
  ];
  it.each(failures)("a failing $name shows the error line, keeps the entries, and the next load clears it", async ({ fail, act, error }) => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    fail();
    if (act) await click(act());
    else {
      fake.emit("history-changed", null);
      await advance(0);
    }
    expect(screen.text(".error.small")).toBe(`history_error: ${error}`);
    expect(shownTexts()).toHaveLength(3);
    expect(copyButtons().every((button) => button.textContent === "history_copy")).toBe(true);

    fake.answers.history_list = rows;
    fake.emit("history-changed", null);
    await advance(0);
    expect(screen.query(".error")).toBeNull();
  });
});

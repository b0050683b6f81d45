import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Diagnostics } from "../../src/types";
import { ReportScreen } from "../../src/views/ReportScreen";
import type { FakeNative } from "../support/fake-native.js";
import { advance, click, installFake, mount, t, typeInto, type Screen } from "../support/screen";

const diagnostics: Diagnostics = {
  app_version: "0.1.7",
  os: "Debian GNU/Linux 12",
  cpu: "x86_64 (8)",
  memory_gb: 16,
  backend: "CPU",
  model: "small",
  language: "ja",
  microphone: "Built-in Audio",
  recent_events: ["hotkey: Escで録音を破棄"],
};

let fake: FakeNative;
let screen: Screen;
beforeEach(async () => {
  process.env.TZ = "Asia/Tokyo";
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-01-03T00:05:07.045Z")); // 09:05:07 in Tokyo
  fake = installFake({ get_diagnostics: diagnostics, submit_report: "ご報告ありがとうございました" });
  screen = await mount(<ReportScreen t={t} />);
  await advance(0);
});
afterEach(() => {
  screen.unmount();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const sendButton = () => screen.find<HTMLButtonElement>(".report-actions button.primary");
const message = () => screen.find<HTMLTextAreaElement>("#report-message");
const steps = () => screen.find<HTMLTextAreaElement>("#report-steps");
const email = () => screen.find<HTMLInputElement>("#report-email");
const attach = () => screen.find<HTMLInputElement>(".diag-field input[type=checkbox]");
const reportsSent = () => fake.callsOf("submit_report").map((call) => call.args);

describe("report form", () => {
  it.each(["", "   ", "\n\t \n", "　"])("keeps send disabled for the message %j", async (typed) => {
    await typeInto(message(), typed);
    expect(sendButton().disabled).toBe(true);
    await click(sendButton());
    expect(reportsSent()).toEqual([]);
  });

  it("sends the form as typed with one clock reading, shows the answer and clears message and steps", async () => {
    await typeInto(message(), "  録音が止まらない \n");
    await typeInto(steps(), "1. 右Altを押す");
    await typeInto(email(), "user@example.org");
    fake.hold = (call) => call.cmd === "submit_report";
    await click(sendButton());
    expect(sendButton().textContent).toBe("report_sending");
    expect(sendButton().disabled).toBe(true);
    await click(sendButton());
    expect(reportsSent()).toStrictEqual([
      {
        report: { message: "  録音が止まらない \n", steps: "1. 右Altを押す", email: "user@example.org", include_diagnostics: true },
        stamp: "20260103-090507",
        createdAt: "2026-01-03T00:05:07.045Z",
      },
    ]);

    fake.releaseHeld();
    await advance(0);
    expect(screen.text(".notice.small")).toBe("ご報告ありがとうございました");
    expect([message().value, steps().value, email().value, attach().checked]).toEqual(["", "", "user@example.org", true]);
    expect(sendButton().textContent).toBe("report_send");
    expect(sendButton().disabled).toBe(true);
  });

  it("keeps the earlier thank-you until the next answer, and a failure keeps the form", async () => {
    await typeInto(message(), "一回目");
    await click(sendButton());
    fake.hold = (call) => call.cmd === "submit_report";
    await typeInto(message(), "二回目");
    await click(sendButton());
    expect(screen.text(".notice.small")).toBe("ご報告ありがとうございました");

    fake.releaseHeld({ error: "送信に失敗しました: 接続できません" });
    await advance(0);
    expect(screen.text(".error.small")).toBe("送信に失敗しました: 接続できません");
    expect(message().value).toBe("二回目");
    expect(sendButton().disabled).toBe(false);

    await click(sendButton());
    expect(screen.query(".error")).toBeNull();
    fake.releaseHeld({ value: "届きました" });
    await advance(0);
    expect(screen.text(".notice.small")).toBe("届きました");
  });

  it("sends include_diagnostics false with attach off, and then hides the details button", async () => {
    await click(attach());
    expect(screen.query(".link-button")).toBeNull();
    await typeInto(message(), "落ちた");
    await click(sendButton());
    expect(reportsSent()[0].report.include_diagnostics).toBe(false);
  });
});

describe("diagnostics view", () => {
  it("flips the snapshot asked for once when shown, as JSON indented by two spaces", async () => {
    expect(screen.query(".diag-dump")).toBeNull();
    await click(screen.find(".link-button"));
    expect(screen.text(".link-button")).toBe("report_hide_diag");
    expect(screen.text(".diag-dump")).toBe(JSON.stringify(diagnostics, null, 2));
    expect(screen.text(".diag-dump")).toContain('\n  "recent_events": [\n    "hotkey: Escで録音を破棄"\n  ]');
    await click(screen.find(".link-button"));
    expect(screen.text(".link-button")).toBe("report_show_diag");
    expect(screen.query(".diag-dump")).toBeNull();
    expect(fake.callsOf("get_diagnostics")).toHaveLength(1);
  });

  it("shows loading and writes the console line when the snapshot cannot be had", async () => {
    screen.unmount();
    const console_ = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.answers.get_diagnostics = () => ({ error: "診断情報の取得に失敗" });
    screen = await mount(<ReportScreen t={t} />);
    await advance(0);
    await click(screen.find(".link-button"));
    expect(screen.text(".diag-dump")).toBe("loading");
    expect(console_).toHaveBeenCalledWith("get_diagnostics: 診断情報の取得に失敗");
  });
});

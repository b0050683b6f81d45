import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../src/process";
import "../../src/updater";
import { UpdateBox } from "../../src/views/UpdateBox";
import type { FakeNative } from "../support/fake-native.js";
import { advance, click, installFake, mount, t, type Screen } from "../support/screen";

const found = { rid: 7, available: true, currentVersion: "0.1.7", version: "0.1.8", rawJson: {} };

let fake: FakeNative;
let screen: Screen;
beforeEach(() => {
  vi.useFakeTimers();
  fake = installFake({
    app_version: "0.1.7",
    "plugin:updater|check": null,
    "plugin:updater|download_and_install": null,
    "plugin:process|restart": null,
  });
});
afterEach(() => {
  screen.unmount();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const show = async () => {
  screen = await mount(<UpdateBox t={t} />);
  await advance(0);
};
const checkButton = () => screen.find<HTMLButtonElement>('.update-box [data-testid="update-check"]');
const installButton = () => screen.find<HTMLButtonElement>(".update-box .report-actions button.primary");
const holding = (cmd: string) => (fake.hold = (call) => call.cmd === cmd);

describe("update box", () => {
  it("shows its title, the current version and the copyright line", async () => {
    await show();
    expect(screen.text(".update-box > .field-label")).toBe("update_title");
    expect(screen.text(".update-box > .field-note:not(.copyright)")).toBe("update_current v0.1.7");
    expect(screen.text(".field-note.copyright")).toBe("copyright");
  });

  it("leaves the version line out when the version cannot be had", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.answers.app_version = () => ({ error: "no" });
    await show();
    expect(screen.all(".update-box > .field-note:not(.copyright)")).toEqual([]);
  });

  it("checks, says it is up to date, and checks again", async () => {
    await show();
    expect([checkButton().textContent, checkButton().disabled]).toEqual(["update_check", false]);
    holding("plugin:updater|check");
    await click(checkButton());
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));
    expect([checkButton().textContent, checkButton().disabled]).toEqual(["update_checking", true]);
    expect(fake.held[0].args).toStrictEqual({});

    fake.releaseHeld();
    await vi.waitFor(() => expect(screen.text(".report-actions .field-note")).toBe("update_latest"));
    expect([checkButton().textContent, checkButton().disabled]).toEqual(["update_check", false]);

    await click(checkButton());
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));
    expect(screen.query(".report-actions .field-note")).toBeNull();
  });

  it("returns to the check button with the error when the check fails", async () => {
    fake.answers["plugin:updater|check"] = () => ({ error: "更新情報を取得できません" });
    await show();
    await click(checkButton());
    await vi.waitFor(() => expect(screen.text(".error.small")).toBe("更新情報を取得できません"));
    expect([checkButton().textContent, checkButton().disabled]).toEqual(["update_check", false]);
  });

  it("offers the version found, installs it and restarts", async () => {
    fake.answers["plugin:updater|check"] = found;
    await show();
    await click(checkButton());
    await vi.waitFor(() => expect(installButton().textContent).toBe("update_install (v0.1.8)"));

    holding("plugin:updater|download_and_install");
    await click(installButton());
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));
    expect(fake.held[0].args).toMatchObject({ rid: 7, onEvent: { __channel__: expect.any(Number) } });
    expect([checkButton().textContent, checkButton().disabled]).toEqual(["update_installing", true]);
    expect(fake.callsOf("plugin:process|restart")).toHaveLength(0);

    fake.releaseHeld();
    await vi.waitFor(() => expect(fake.callsOf("plugin:process|restart")).toHaveLength(1));
  });

  const installFailures = [
    { step: "install", cmd: "plugin:updater|download_and_install", error: "署名の検証に失敗しました" },
    { step: "restart", cmd: "plugin:process|restart", error: "再起動できません" },
  ];
  it.each(installFailures)("a failed $step shows the install button again with the error", async ({ cmd, error }) => {
    fake.answers["plugin:updater|check"] = found;
    fake.answers[cmd] = () => ({ error });
    await show();
    await click(checkButton());
    await vi.waitFor(() => expect(installButton().textContent).toBe("update_install (v0.1.8)"));
    await click(installButton());
    await vi.waitFor(() => expect(screen.text(".error.small")).toBe(error));
    expect(installButton().textContent).toBe("update_install (v0.1.8)");

    fake.answers[cmd] = null;
    await click(installButton());
    await vi.waitFor(() => expect(fake.callsOf("plugin:process|restart").length).toBeGreaterThan(0));
    expect(screen.query(".error")).toBeNull();
  });
});

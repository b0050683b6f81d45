import { beforeEach, describe, expect, it, vi } from "vitest";
import { Channel, invoke, listen, Resource } from "../../src/bridge";
import { loadProcess, loadUpdater } from "../../src/lazy";
import { installFakeNative, type FakeNative } from "../support/fake-native.js";

let fake: FakeNative;
beforeEach(() => {
  fake = installFakeNative(window);
});

describe("bridge", () => {
  it("sends an empty object when a command takes no arguments", async () => {
    fake.answers.app_version = "0.1.7";
    await expect(invoke("app_version")).resolves.toBe("0.1.7");
    expect(fake.calls[0].args).toStrictEqual({});
  });

  it("matches answers to calls by id, whatever order they come in", async () => {
    fake.hold = () => true;
    const first = invoke("first");
    const second = invoke("second");
    const [a, b] = fake.held.splice(0);
    fake.answer(b, { value: "two" });
    fake.answer(a, { error: "one failed" });
    await expect(second).resolves.toBe("two");
    await expect(first).rejects.toBe("one failed");
  });

  it("rejects at once when the page has no native side", async () => {
    delete (window as { webkit?: unknown }).webkit;
    await expect(invoke("get_settings")).rejects.toBeTypeOf("string");
  });

  it("ignores messages that are not JSON or answer nothing pending", () => {
    expect(() => window.__nolu_receive!("not json")).not.toThrow();
    expect(() => window.__nolu_receive!(JSON.stringify({ kind: "answer", id: 999, value: 1 }))).not.toThrow();
  });

  it("hands a batch's events on in their order, among single messages", async () => {
    const seen: unknown[] = [];
    await listen<unknown>("audio-level", (record) => seen.push(record.payload));
    await listen<unknown>("status", (record) => seen.push(record.payload));
    const [[level], [status]] = [...fake.listeners].map(([id, { handler }]) => [{ id, handler }]);
    const event = (to: { id: number; handler: number }, payload: unknown) => ({
      kind: "event", event: "e", listener: to.id, handler: to.handler, payload,
    });
    const receive = (message: unknown) => window.__nolu_receive!(JSON.stringify(message));
    receive(event(level, 1));
    receive({ kind: "batch", messages: [event(level, 2), event(level, null), "not a message", event(level, 4)] });
    receive(event(status, "s"));
    receive({ kind: "batch", messages: [event(level, 5)] });
    receive({ kind: "batch", messages: "not a list" });
    expect(seen).toStrictEqual([1, 2, null, 4, "s", 5]);
  });

  it("closes a resource by its rid", async () => {
    fake.answers["plugin:resources|close"] = null;
    await new Resource(7).close();
    expect(fake.calls[0]).toMatchObject({ cmd: "plugin:resources|close", args: { rid: 7 } });
  });

  it("delivers channel messages in index order and lets go after the end marker", async () => {
    const seen: unknown[] = [];
    const channel = new Channel<string>((message) => seen.push(message));
    expect(JSON.parse(JSON.stringify({ onEvent: channel }))).toStrictEqual({ onEvent: { __channel__: channel.id } });

    fake.channel(channel.id, 1, "b");
    fake.channel(channel.id, 2, "c");
    fake.channelEnd(channel.id, 4);
    fake.channel(channel.id, 0, "a");
    await vi.waitFor(() => expect(seen).toStrictEqual(["a", "b", "c"]));
    fake.channel(channel.id, 3, "d");
    await vi.waitFor(() => expect(seen).toStrictEqual(["a", "b", "c", "d"]));
    fake.channel(channel.id, 4, "after the end");
    fake.channel(channel.id, 0, "again");
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(seen).toStrictEqual(["a", "b", "c", "d"]);
  });
});

describe("modules loaded on first use", () => {
  const metadata = {
    rid: 3,
    available: true,
    currentVersion: "0.1.7",
    version: "0.1.8",
    date: "2026-01-01",
    body: "修正",
    rawJson: { version: "0.1.8" },
  };

  it("check sends the caller's options and yields nothing without an update", async () => {
    fake.answers["plugin:updater|check"] = null;
    const updater = await loadUpdater();
    await expect(updater.check({ timeout: 5 })).resolves.toBeNull();
    expect(fake.calls[0]).toMatchObject({ cmd: "plugin:updater|check", args: { timeout: 5 } });
  });

  it("an update handle carries the metadata and drives download, install and close", async () => {
    fake.answers["plugin:updater|check"] = metadata;
    fake.answers["plugin:updater|download"] = 9;
    fake.answers["plugin:updater|install"] = null;
    fake.answers["plugin:updater|download_and_install"] = null;
    fake.answers["plugin:resources|close"] = null;
    const update = (await (await loadUpdater()).check())!;
    expect(update).toMatchObject(metadata);

    await update.downloadAndInstall();
    await update.download();
    await update.install();
    await update.close();
    const [, downloadAndInstall, download, install, close] = fake.calls;
    expect(downloadAndInstall.cmd).toBe("plugin:updater|download_and_install");
    expect(downloadAndInstall.args).toStrictEqual({ onEvent: { __channel__: expect.any(Number) }, rid: 3 });
    expect(download.cmd).toBe("plugin:updater|download");
    expect(download.args).toStrictEqual({ onEvent: { __channel__: expect.any(Number) }, rid: 3 });
    expect(install).toMatchObject({ cmd: "plugin:updater|install", args: { updateRid: 3, bytesRid: 9 } });
    expect(close).toMatchObject({ cmd: "plugin:resources|close", args: { rid: 3 } });
  });

  it("relaunch restarts and exit sends a code", async () => {
    fake.answers["plugin:process|restart"] = null;
    fake.respond = (call) => (call.cmd === "plugin:process|exit" ? { error: "refused" } : { value: null });
    const process = await loadProcess();
    await process.relaunch();
    await expect(process.exit()).rejects.toBe("refused");
    expect(fake.calls.map((call) => [call.cmd, call.args])).toStrictEqual([
      ["plugin:process|restart", {}],
      ["plugin:process|exit", { code: 0 }],
    ]);
  });
});

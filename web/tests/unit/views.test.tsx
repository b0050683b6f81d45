import { act } from "react";
import { createRoot, type Root as ReactRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { onStatus } from "../../src/events";
import { useNativeEvent } from "../../src/nativeEvents";
import { Root } from "../../src/Root";
import { pickView } from "../../src/route";
import { installFakeNative, type FakeNative } from "../support/fake-native.js";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let fake: FakeNative;
let container: HTMLElement;
let root: ReactRoot;
beforeEach(() => {
  fake = installFakeNative(window, { get_settings: { theme: "dark" }, app_version: "0.1.7" });
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

describe("routing", () => {
  const cases = [
    { hash: "#hud", view: "hud" },
    { hash: "", view: "main" },
    { hash: "#", view: "main" },
    { hash: "#HUD", view: "main" },
    { hash: "#hud2", view: "main" },
    { hash: "#/hud", view: "main" },
    { hash: "#settings", view: "main" },
  ];
  it.each(cases)("fragment '$hash' shows the $view view", ({ hash, view }) => {
    expect(pickView(hash)).toBe(view);
  });

  it("renders the HUD for 'hud' and the main window otherwise", async () => {
    await act(async () => root.render(<Root view="hud" />));
    expect(document.body.classList.contains("hud-body")).toBe(true);
    expect(container.querySelector(".app")).toBeNull();

    await act(async () => root.render(<Root view="main" />));
    expect(document.body.classList.contains("hud-body")).toBe(false);
    expect(container.querySelector(".app .titlebar")).not.toBeNull();
  });

  it("shows native text as text, never as markup", async () => {
    await act(async () => root.render(<Root view="hud" />));
    await act(async () => {
      fake.emit("status", '<img src=x onerror="alert(1)">認識中…');
      await settle();
    });
    expect(container.querySelector(".hud-label")!.textContent).toBe('<img src=x onerror="alert(1)">認識中…');
    expect(container.querySelector("img")).toBeNull();
  });
});

function StatusProbe({ onPayload }: { onPayload: (payload: string) => void }) {
  useNativeEvent(onStatus, onPayload);
  return null;
}

describe("listener release", () => {
  it("unlistens a registration that resolves after the view went away", async () => {
    const handler = vi.fn();
    fake.hold = (call) => call.cmd === "plugin:event|listen";
    await act(async () => root.render(<StatusProbe onPayload={handler} />));
    expect(fake.held).toHaveLength(1);

    await act(async () => root.render(<></>));
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(0);

    fake.hold = () => false;
    fake.releaseHeld();
    await vi.waitFor(() => expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(1));
    expect(fake.callsOf("plugin:event|unlisten")[0].args).toStrictEqual({ event: "status", eventId: 1 });
    expect(fake.listeners.size).toBe(0);
    fake.emit("status", "too late");
    await settle();
    expect(handler).not.toHaveBeenCalled();
  });

  it("unlistens a live registration when the view goes away", async () => {
    const handler = vi.fn();
    await act(async () => {
      root.render(<StatusProbe onPayload={handler} />);
      await settle();
    });
    await act(async () => {
      fake.emit("status", "AI整形中…");
      await settle();
    });
    expect(handler).toHaveBeenCalledWith("AI整形中…");
    await act(async () => root.render(<></>));
    await vi.waitFor(() => expect(fake.listeners.size).toBe(0));
  });

  it("swallows a refused listen and a failing unlisten", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      fake.respond = (call) => (call.cmd === "plugin:event|listen" ? { error: "refused" } : { value: null });
      await act(async () => {
        root.render(<StatusProbe onPayload={() => {}} />);
        await settle();
      });
      await act(async () => root.render(<></>));

      fake = installFakeNative(window);
      fake.respond = (call) => (call.cmd === "plugin:event|listen" ? { value: 5 } : { error: "gone" });
      await act(async () => {
        root.render(<StatusProbe onPayload={() => {}} />);
        await settle();
      });
      await act(async () => root.render(<></>));
      await vi.waitFor(() => expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(1));
      await settle();
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off("unhandledRejection", unhandled);
    }
  });
});

import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { HudView } from "../../src/views/HudView";
import { installFakeNative } from "../support/fake-native.js";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => vi.unstubAllGlobals());

it("makes the page's audio context when the HUD is first shown, before any cue", async () => {
  const made: unknown[] = [];
  vi.stubGlobal(
    "AudioContext",
    class {
      state = "suspended";
      sampleRate = 44100;
      constructor() {
        made.push(this);
      }
      addEventListener() {}
      createBuffer(_channels: number, length: number) {
        const samples = new Float32Array(length);
        return { getChannelData: () => samples };
      }
    },
  );
  const fake = installFakeNative(window);
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  await act(async () => root.render(<HudView />));
  expect(made).toHaveLength(1);
  expect(fake.listeners.size).toBe(4);
  act(() => root.unmount());
  container.remove();
});

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { updateSettings } from "../commands";
import type { Settings } from "../types";

export type Change = (settings: Settings) => Settings;
export type Flash = "settings_saved" | "settings_save_failed" | null;

const FLASH_MS = 1600;

// Saves one change at a time, in the order made. Each change is applied, at its turn, to the
// newest settings the page holds (the last save's object, or what the main window passed in
// since), so a change made during an earlier save keeps that save's change too. The saves
// still go out when the screen is left half-way: they are the user's changes.
//
// `shown` is the settings with the changes under way applied, for the controls to show.
export function useSaves(settings: Settings | null, onSaved: (settings: Settings) => void) {
  const newest = useRef(settings);
  const queue = useRef<Change[]>([]);
  const isSaving = useRef(false);
  const flashTimer = useRef<number | undefined>(undefined);
  const saved = useRef(onSaved);
  const [pending, setPending] = useState<Change[]>([]);
  const [flash, setFlash] = useState<Flash>(null);

  useLayoutEffect(() => {
    newest.current = settings;
  }, [settings]);
  useLayoutEffect(() => {
    saved.current = onSaved;
  });
  useEffect(() => () => window.clearTimeout(flashTimer.current), []);

  // One timer for the flash: each answer restarts it, so it never clears a later message.
  const show = (message: Flash) => {
    window.clearTimeout(flashTimer.current);
    setFlash(message);
    flashTimer.current = window.setTimeout(() => setFlash(null), FLASH_MS);
  };

  const drain = async () => {
    isSaving.current = true;
    while (queue.current.length > 0 && newest.current) {
      const next = queue.current[0](newest.current);
      try {
        await updateSettings(next);
        newest.current = next;
        saved.current(next);
        show("settings_saved");
      } catch (error) {
        console.error(`update_settings: ${error}`);
        show("settings_save_failed");
      }
      queue.current.shift();
      setPending(queue.current.slice());
    }
    isSaving.current = false;
  };

  const change = (apply: Change) => {
    if (!newest.current) return;
    queue.current.push(apply);
    setPending(queue.current.slice());
    if (!isSaving.current) void drain();
  };

  const shown = settings ? pending.reduce((current, apply) => apply(current), settings) : null;
  return { shown, change, flash };
}

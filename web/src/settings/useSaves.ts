import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { updateSettings } from "../commands";
import { onSettingsChanged } from "../events";
import { useNativeEvent } from "../nativeEvents";
import type { Settings } from "../types";
import { errorText } from "../views/errorText";
import { sameJson } from "./same";

export type Change = (settings: Settings) => Settings;
// A failure carries the native side's text, which tells the user what to mend (a full disk).
export type Flash = { message: "settings_saved" } | { message: "settings_save_failed"; cause: string } | null;

const FLASH_MS = 1600;
// A change is sent again on top of settings the native side changed during its save; this
// bounds the rounds should the native side keep changing them.
const MAX_ROUNDS = 3;

// Saves one change at a time, in the order made. Each change is applied, at its turn, to the
// newest settings the page holds, so a change made during an earlier save keeps that save's
// change too. The native side may change the settings itself while a save is under way (a rule
// learned by voice); `update_settings` replaces them whole, so the change is then sent again on
// top of the native side's settings, and nothing of either is lost. The saves still go out when
// the screen is left half-way: they are the user's changes.
//
// `shown` is the settings with the changes under way applied, for the controls to show.
export function useSaves(settings: Settings | null, onSaved: (settings: Settings) => void) {
  const newest = useRef(settings);
  const sending = useRef<Settings | null>(null);
  const native = useRef<Settings | null>(null);
  const queue = useRef<Change[]>([]);
  const isSaving = useRef(false);
  const flashTimer = useRef<number | undefined>(undefined);
  const saved = useRef(onSaved);
  const [pending, setPending] = useState<Change[]>([]);
  const [flash, setFlash] = useState<Flash>(null);

  useLayoutEffect(() => {
    newest.current = settings;
  }, [settings]);
  // Heard here as well as in the main window, because a render may come only after the answer of
  // the save under way. Settings other than that save's echo are the native side's own change.
  useNativeEvent(onSettingsChanged, (payload) => {
    if (!payload || typeof payload !== "object") return;
    newest.current = payload;
    if (sending.current && !sameJson(payload, sending.current)) native.current = payload;
  });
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

  // Sends one change; resolves with the settings that hold it once the native side has them.
  const save = async (apply: Change, base: Settings): Promise<Settings> => {
    let next = apply(base);
    for (let round = 1; ; round++) {
      sending.current = next;
      native.current = null;
      try {
        await updateSettings(next);
      } finally {
        sending.current = null;
      }
      const changed: Settings | null = native.current;
      if (!changed || round >= MAX_ROUNDS) return next;
      const again = apply(changed);
      if (sameJson(again, changed)) return changed;
      next = again;
    }
  };

  const drain = async () => {
    isSaving.current = true;
    while (queue.current.length > 0 && newest.current) {
      try {
        const stored = await save(queue.current[0], newest.current);
        newest.current = stored;
        saved.current(stored);
        show({ message: "settings_saved" });
      } catch (error) {
        console.error(`update_settings: ${error}`);
        show({ message: "settings_save_failed", cause: errorText(error) });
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

import type { Translate } from "../i18n";
import type { Settings } from "../types";
import { UpdateBox } from "./UpdateBox";

const KEY_LABELS: Record<string, string> = { AltRight: "Right Alt", AltLeft: "Left Alt" };

// The key cap of the hint: the two Alt keys by name, every other key name as it is stored.
export function hotkeyLabel(settings: Settings | null): string {
  const key = settings?.hotkey ?? "AltRight";
  return Object.hasOwn(KEY_LABELS, key) ? KEY_LABELS[key] : key;
}

// The hint cut at "{key}"; a text without it shows whole, followed by the key cap.
export function splitHint(text: string): [string, string] {
  const at = text.indexOf("{key}");
  return at < 0 ? [text, ""] : [text.slice(0, at), text.slice(at + "{key}".length)];
}

interface Props {
  recording: boolean;
  settings: Settings | null;
  lastText: string;
  status: string;
  t: Translate;
}

export function HomeScreen({ recording, settings, lastText, status, t }: Props) {
  const [before, after] = splitHint(t("home_hint"));
  return (
    <div className="panel home">
      <div className={recording ? "mic on" : "mic"}>{recording ? t("home_recording") : status || t("home_idle")}</div>
      <p className="hint">
        {before}
        <kbd>{hotkeyLabel(settings)}</kbd>
        {after}
      </p>
      <div className="last card">
        <div className="last-label">{t("home_last")}</div>
        <div className="last-text">{lastText || <span className="muted">{t("home_none")}</span>}</div>
      </div>
      <p className="muted small">{t("home_note_tray")}</p>
      <UpdateBox t={t} />
    </div>
  );
}

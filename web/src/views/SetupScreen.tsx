import type { Translate } from "../i18n";

// Placeholder until the screen is built.
export function SetupScreen({ t }: { t: Translate; onReady: () => void }) {
  return <div className="panel">{t("loading")}</div>;
}

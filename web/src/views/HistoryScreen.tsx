import type { Translate } from "../i18n";

// Placeholder until the screen is built.
export function HistoryScreen({ t }: { t: Translate }) {
  return <div className="panel">{t("loading")}</div>;
}

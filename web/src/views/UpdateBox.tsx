import type { Translate } from "../i18n";

// Placeholder until the box is built.
export function UpdateBox({ t }: { t: Translate }) {
  return <div className="card">{t("update_title")}</div>;
}

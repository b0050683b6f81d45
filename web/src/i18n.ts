// The display languages and the lookup of the screens' texts.
// (Placeholder until the three dictionaries exist: every key shows as itself.)

export type Translate = (key: string) => string;

export const UI_LANGUAGES: { code: string; label: string }[] = [
  { code: "ja", label: "日本語" },
  { code: "en", label: "English" },
  { code: "zh", label: "中文" },
];

export function translate(_language: string): Translate {
  return (key) => key;
}

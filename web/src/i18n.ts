// The display languages and the lookup of the screens' texts.
import { en } from "./i18n/en";
import { ja } from "./i18n/ja";
import { zh } from "./i18n/zh";

export type Translate = (key: string) => string;

// Labels are written in the language itself and shown untranslated.
export const UI_LANGUAGES: { code: string; label: string }[] = [
  { code: "ja", label: "日本語" },
  { code: "en", label: "English" },
  { code: "zh", label: "中文" },
];

// The page's `lang` for each display language, so that glyphs take that language's forms
// (the same character is drawn differently in Japanese and in Simplified Chinese).
const PAGE_LANGUAGES: Readonly<Record<string, string>> = { ja: "ja", en: "en", zh: "zh-CN" };

export const pageLanguage = (code: string): string => (Object.hasOwn(PAGE_LANGUAGES, code) ? PAGE_LANGUAGES[code] : "ja");

export const DICTIONARIES: Record<string, Readonly<Record<string, string>>> = { ja, en, zh };

// Any code other than the three gives Japanese; a key missing from the chosen dictionary falls
// back to Japanese, and a key unknown to both shows as itself.
export function translate(language: string): Translate {
  const chosen = Object.hasOwn(DICTIONARIES, language) ? DICTIONARIES[language] : DICTIONARIES.ja;
  return (key) => {
    if (Object.hasOwn(chosen, key)) return chosen[key];
    if (Object.hasOwn(DICTIONARIES.ja, key)) return DICTIONARIES.ja[key];
    return key;
  };
}

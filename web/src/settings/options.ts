// The fixed choices of the Settings screen; their labels are the same in every display language.
export interface Option {
  value: string;
  label: string;
}

export const HOTKEY_OPTIONS: Option[] = [
  { value: "AltRight", label: "Right Alt" },
  { value: "AltLeft", label: "Left Alt" },
  { value: "ControlRight", label: "Right Ctrl" },
  { value: "ShiftRight", label: "Right Shift" },
  { value: "CapsLock", label: "Caps Lock" },
  { value: "F9", label: "F9" },
  { value: "F10", label: "F10" },
];

export const RESELLER_NAME = "Kie.ai";
const REFERRAL_CODE = "6d3f0b8a2c914e7f9a15c0d2b7e48f31";
export const RESELLER_URL = `https://kie.ai/?ref=${REFERRAL_CODE}`;

export interface ProviderOption extends Option {
  hint: string;
  example: string;
}

export const PROVIDER_OPTIONS: ProviderOption[] = [
  { value: "openai", label: "OpenAI (ChatGPT)", hint: "例: gpt-4o-mini", example: "gpt-4o-mini" },
  { value: "anthropic", label: "Anthropic (Claude)", hint: "例: claude-sonnet-5", example: "claude-sonnet-5" },
  { value: "deepseek", label: "DeepSeek", hint: "例: deepseek-chat", example: "deepseek-chat" },
  { value: "kie", label: RESELLER_NAME, hint: "", example: "" },
  { value: "custom", label: "その他（OpenAI互換）", hint: "使うAPIのモデル名", example: "" },
];

export const MODEL_OPTIONS: Option[] = [
  { value: "base", label: "base（速い・粗い）" },
  { value: "small", label: "small（バランス・推奨）" },
  { value: "medium", label: "medium（重い・高精度）" },
];

export const RECOGNITION_LANGUAGES: Option[] = [
  { value: "auto", label: "Auto / 自動判定" },
  { value: "ja", label: "日本語 (ja)" },
  { value: "en", label: "English (en)" },
  { value: "zh", label: "中文 (zh)" },
  { value: "ko", label: "한국어 (ko)" },
  { value: "es", label: "Español (es)" },
  { value: "fr", label: "Français (fr)" },
  { value: "de", label: "Deutsch (de)" },
  { value: "pt", label: "Português (pt)" },
  { value: "ru", label: "Русский (ru)" },
  { value: "it", label: "Italiano (it)" },
  { value: "id", label: "Bahasa Indonesia (id)" },
  { value: "hi", label: "हिन्दी (hi)" },
  { value: "ar", label: "العربية (ar)" },
  { value: "vi", label: "Tiếng Việt (vi)" },
  { value: "th", label: "ไทย (th)" },
];

export const BASE_URL_EXAMPLE = "https://api.example.com/v1";

// The model field's note and placeholder follow the provider; an unknown provider has neither.
export function providerHints(provider: string): { hint: string; example: string } {
  const row = PROVIDER_OPTIONS.find((option) => option.value === provider);
  return { hint: row?.hint ?? "", example: row?.example ?? "" };
}

// The correction key may be any key but the dictation hotkey; the empty value means none.
export function correctionKeyOptions(hotkey: string, offCaption: string): Option[] {
  return [{ value: "", label: offCaption }, ...HOTKEY_OPTIONS.filter((option) => option.value !== hotkey)];
}

// The three fixed models, then the catalogue's others, then the stored id when neither knows it,
// so the list always shows the model that is really configured.
export function modelOptions(stored: string, catalog: { name: string; label: string }[]): Option[] {
  const options = [...MODEL_OPTIONS];
  for (const row of catalog)
    if (!options.some((option) => option.value === row.name)) options.push({ value: row.name, label: row.label || row.name });
  if (!options.some((option) => option.value === stored)) options.push({ value: stored, label: stored });
  return options;
}

// The first 34 characters of a preset's instruction, as a one-line description.
export function presetDescription(prompt: string): string {
  return Array.from(prompt).slice(0, 34).join("") + "…";
}

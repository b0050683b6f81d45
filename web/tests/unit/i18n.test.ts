import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DICTIONARIES, translate, UI_LANGUAGES } from "../../src/i18n";

const SOURCE = join(__dirname, "../../src");
const CODES = ["ja", "en", "zh"];

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "i18n" || name === "bridge" ? [] : sourceFiles(path);
    // The command wrappers name commands, whose snake_case names look like keys.
    return /\.tsx?$/.test(name) && name !== "commands.ts" ? [path] : [];
  });
}

describe("message dictionaries", () => {
  it("hold the same keys in all three languages, named as the screens name them", () => {
    const keys = Object.keys(DICTIONARIES.ja).sort();
    expect(keys).toHaveLength(132);
    for (const code of CODES) expect(Object.keys(DICTIONARIES[code]).sort(), code).toStrictEqual(keys);
    for (const key of keys) expect(key).toMatch(/^(loading|copyright|(tab|status|home|settings|history|report|setup|update|platform)(_[a-z]+)+)$/);
  });

  it("hold plain one-line texts, with {key} only in the Home hint", () => {
    for (const code of CODES)
      for (const [key, text] of Object.entries(DICTIONARIES[code])) {
        const where = `${code}.${key}`;
        expect(text.trim(), where).not.toBe("");
        expect(text, where).not.toMatch(/[<>\r\n]|&[a-z]+;/);
        expect(text.split("{key}").length - 1, where).toBe(key === "home_hint" ? 1 : 0);
        expect(text, where).not.toMatch(/\{(?!key\})/);
      }
  });

  it("speak of this desktop's keyring and login start, not of another system's", () => {
    for (const code of CODES) {
      const texts = `${DICTIONARIES[code].settings_ai_key_warning} ${DICTIONARIES[code].settings_autostart_note}`;
      expect(texts, code).not.toMatch(/Windows|DPAPI|macOS|スタートアップ/);
      expect(DICTIONARIES[code].settings_ai_key_warning, code).toMatch(/secret-tool/);
      expect(DICTIONARIES[code].settings_ai_key_warning, code).toMatch(/settings\.json/);
    }
  });

  it("have every key the source looks up", () => {
    const keyLike = /"((?:tab|status|home|settings|history|report|setup|update|platform)_[a-z_]+|loading|copyright)"/g;
    const used = new Set<string>();
    for (const file of sourceFiles(SOURCE))
      for (const match of readFileSync(file, "utf8").matchAll(keyLike)) used.add(match[1]);
    expect(used.size).toBeGreaterThan(20);
    const missing = [...used].filter((key) => !Object.hasOwn(DICTIONARIES.ja, key));
    expect(missing).toStrictEqual([]);
  });
});

describe("translate", () => {
  const cases = [
    { code: "ja", key: "tab_home", text: "ホーム" },
    { code: "en", key: "tab_home", text: "Home" },
    { code: "zh", key: "tab_home", text: "主页" },
    { code: "en", key: "home_hint", text: "Hold {key} down to record. Release it to transcribe and insert the text where your cursor is." },
    { code: "fr", key: "status_idle", text: "待機" },
    { code: "", key: "status_idle", text: "待機" },
    { code: "EN", key: "status_idle", text: "待機" },
    { code: "toString", key: "status_idle", text: "待機" },
    { code: "en", key: "no_such_key", text: "no_such_key" },
    { code: "en", key: "constructor", text: "constructor" },
  ];
  it.each(cases)("$code / $key", ({ code, key, text }) => {
    expect(translate(code)(key)).toBe(text);
  });

  it("falls back to Japanese for a key the chosen dictionary lacks", () => {
    const en = DICTIONARIES.en as Record<string, string>;
    const saved = en.settings_saved;
    delete en.settings_saved;
    try {
      expect(translate("en")("settings_saved")).toBe("保存しました");
    } finally {
      en.settings_saved = saved;
    }
  });

  it("offers the three display languages under their own names", () => {
    expect(UI_LANGUAGES).toStrictEqual([
      { code: "ja", label: "日本語" },
      { code: "en", label: "English" },
      { code: "zh", label: "中文" },
    ]);
  });
});

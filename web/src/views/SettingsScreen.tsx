import { useEffect, useRef, useState } from "react";
import { aiTest, modelCatalog, openUrl, secretIsPlaintext } from "../commands";
import { UI_LANGUAGES, type Translate } from "../i18n";
import { FieldRow, LabelledField, TextField, ToggleSwitch } from "../settings/controls";
import { joinFillers, parseFillers } from "../settings/fillers";
import {
  BASE_URL_EXAMPLE,
  correctionKeyOptions,
  HOTKEY_OPTIONS,
  modelOptions,
  presetDescription,
  PROVIDER_OPTIONS,
  providerHints,
  RECOGNITION_LANGUAGES,
  RESELLER_NAME,
  RESELLER_URL,
  type Option,
} from "../settings/options";
import { useSaves, type Change } from "../settings/useSaves";
import type { AiSettings, ModelInfo, Replacement, Settings } from "../types";

interface Props {
  settings: Settings | null;
  t: Translate;
  onSaved: (settings: Settings) => void;
}

type Field = keyof Settings;

const setField =
  <K extends Field>(key: K, value: Settings[K]): Change =>
  (settings) => ({ ...settings, [key]: value });
const setAi =
  <K extends keyof AiSettings>(key: K, value: AiSettings[K]): Change =>
  (settings) => ({ ...settings, ai: { ...settings.ai, [key]: value } });
// The base URL is shown only for "custom"; left behind it would still win for the provider
// chosen, and the key and every transcript would go to an address the screen no longer shows.
const setProvider =
  (provider: string): Change =>
  (settings) => ({
    ...settings,
    ai: { ...settings.ai, provider, base_url: provider === "custom" ? settings.ai.base_url : "" },
  });
const setRule =
  <K extends keyof Replacement>(index: number, key: K, value: Replacement[K]): Change =>
  (settings) => ({
    ...settings,
    replacements: settings.replacements.map((rule, i) => (i === index ? { ...rule, [key]: value } : rule)),
  });
const addRule: Change = (settings) => ({
  ...settings,
  replacements: [...settings.replacements, { from: "", to: "", enabled: true }],
});
const removeRule =
  (index: number): Change =>
  (settings) => ({ ...settings, replacements: settings.replacements.filter((_, i) => i !== index) });

function Select({ value, options, onChange, testId }: { value: string; options: Option[]; onChange: (value: string) => void; testId: string }) {
  return (
    <select value={value} data-testid={testId} onChange={(event) => onChange(event.target.value)}>
      {options.map((option) => (
        <option key={option.value} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
  );
}

// Row keys that stay with their rule when another is removed, so each input keeps its own text.
function useRowKeys(count: number) {
  const keys = useRef<number[]>([]);
  const last = useRef(0);
  while (keys.current.length < count) keys.current.push(++last.current);
  if (keys.current.length > count) keys.current.length = count;
  return {
    keys: keys.current,
    removed: (index: number) => keys.current.splice(index, 1),
  };
}

export function SettingsScreen({ settings, t, onSaved }: Props) {
  const { shown, change, flash } = useSaves(settings, onSaved);
  const [catalog, setCatalog] = useState<ModelInfo[]>([]);
  const [isPlaintext, setIsPlaintext] = useState(false);
  const [isTesting, setIsTesting] = useState(false);
  // A result holds only for the AI settings it was tested with.
  const [test, setTest] = useState<{ text: string; isOk: boolean; target: string } | null>(null);
  const rows = useRowKeys(shown?.replacements.length ?? 0);
  const target = shown ? JSON.stringify([shown.ai.provider, shown.ai.model, shown.ai.api_key, shown.ai.base_url]) : "";
  const result = test && test.target === target ? test : null;

  useEffect(() => {
    if (test && test.target !== target) setTest(null);
  }, [test, target]);

  useEffect(() => {
    modelCatalog()
      .then((rows) => setCatalog(Array.isArray(rows) ? rows : []))
      .catch((error) => console.error(`model_catalog: ${error}`));
    secretIsPlaintext()
      .then((answer) => setIsPlaintext(answer === true))
      .catch((error) => console.error(`secret_is_plaintext: ${error}`));
  }, []);

  if (!shown) return <p className="muted">{t("loading")}</p>;
  const s = shown;
  const ai = s.ai;
  const hints = providerHints(ai.provider);

  // Text fields save when left, and only when the text differs from what is stored.
  const leave = (stored: string, save: (text: string) => Change) => (text: string) => {
    if (text !== stored) change(save(text));
  };

  const runTest = async () => {
    const tested = target;
    setIsTesting(true);
    setTest(null);
    try {
      const answer = await aiTest();
      setTest({ text: `${t("settings_ai_test_ok")}: ${answer}`, isOk: true, target: tested });
    } catch (error) {
      setTest({ text: String(error), isOk: false, target: tested });
    }
    setIsTesting(false);
  };

  return (
    <div className="panel settings">
      <h3>
        {t("settings_appearance")}
        {flash?.message === "settings_saved" && <span className="saved-flash">{t(flash.message)}</span>}
      </h3>
      {/* The control that failed may be far below the heading: this line stays in view. */}
      {flash?.message === "settings_save_failed" && (
        <p className="error small save-failed" role="alert">
          {flash.cause ? `${t(flash.message)}: ${flash.cause}` : t(flash.message)}
        </p>
      )}
      <FieldRow label={t("settings_theme")}>
        <Select
          testId="settings-theme"
          value={s.theme}
          options={[
            { value: "system", label: t("settings_theme_system") },
            { value: "light", label: t("settings_theme_light") },
            { value: "dark", label: t("settings_theme_dark") },
          ]}
          onChange={(value) => change(setField("theme", value))}
        />
      </FieldRow>
      <FieldRow label={t("settings_ui_language")}>
        <Select
          testId="settings-ui-language"
          value={s.ui_language}
          options={UI_LANGUAGES.map(({ code, label }) => ({ value: code, label }))}
          onChange={(value) => change(setField("ui_language", value))}
        />
      </FieldRow>

      <h3>{t("settings_recognition")}</h3>
      <FieldRow label={t("settings_language")}>
        <Select
          testId="settings-language"
          value={s.language}
          options={RECOGNITION_LANGUAGES}
          onChange={(value) => change(setField("language", value))}
        />
      </FieldRow>
      <FieldRow label={t("settings_model")}>
        <Select
          testId="settings-model"
          value={s.model}
          options={modelOptions(s.model, catalog)}
          onChange={(value) => change(setField("model", value))}
        />
      </FieldRow>
      <LabelledField htmlFor="dictionary" label={t("settings_dictionary")} note={t("settings_dictionary_note")}>
        <TextField
          multiline
          id="dictionary"
          className="text-area"
          rows={3}
          placeholder={t("settings_dictionary_ph")}
          stored={s.dictionary}
          onLeave={leave(s.dictionary, (text) => setField("dictionary", text))}
        />
      </LabelledField>

      <h3>{t("settings_input")}</h3>
      <FieldRow label={t("settings_hotkey")} note={t("settings_hotkey_note")}>
        <Select testId="settings-hotkey" value={s.hotkey} options={HOTKEY_OPTIONS} onChange={(value) => change(setField("hotkey", value))} />
      </FieldRow>
      <FieldRow label={t("settings_mode")} note={t("settings_hotkey_note")}>
        <Select
          testId="settings-mode"
          value={s.mode}
          options={[
            { value: "hold", label: t("settings_mode_hold") },
            { value: "toggle", label: t("settings_mode_toggle") },
          ]}
          onChange={(value) => change(setField("mode", value))}
        />
      </FieldRow>

      <h3>{t("settings_repl")}</h3>
      <p className="field-note section-note">{t("settings_repl_note")}</p>
      {s.replacements.length === 0 && <p className="muted small">{t("settings_repl_empty")}</p>}
      {s.replacements.map((rule, index) => (
        <div className="repl-row" key={rows.keys[index]}>
          <TextField
            className="text-input"
            placeholder={t("settings_repl_from_ph")}
            aria-label={t("settings_repl_from")}
            stored={rule.from}
            onLeave={leave(rule.from, (text) => setRule(index, "from", text))}
          />
          <span className="repl-arrow" aria-hidden="true">
            →
          </span>
          <TextField
            className="text-input"
            placeholder={t("settings_repl_to_ph")}
            aria-label={t("settings_repl_to")}
            stored={rule.to}
            onLeave={leave(rule.to, (text) => setRule(index, "to", text))}
          />
          <ToggleSwitch checked={rule.enabled} onChange={(enabled) => change(setRule(index, "enabled", enabled))} />
          <button
            className="ghost"
            onClick={() => {
              rows.removed(index);
              change(removeRule(index));
            }}
          >
            {t("settings_repl_remove")}
          </button>
        </div>
      ))}
      <div className="report-actions">
        <button data-testid="settings-repl-add" onClick={() => change(addRule)}>
          {t("settings_repl_add")}
        </button>
        {s.replacements.length > 1 && <span className="field-note">{t("settings_repl_order")}</span>}
      </div>

      <h3>{t("settings_pl")}</h3>
      <p className="field-note section-note">{t("settings_pl_note")}</p>
      <FieldRow label={t("settings_pl_enable")}>
        <ToggleSwitch
          testId="settings-personal-learning"
          checked={s.personal_learning}
          onChange={(on) => change(setField("personal_learning", on))}
        />
      </FieldRow>
      {s.personal_learning && (
        <>
          <FieldRow label={t("settings_pl_filler")} note={t("settings_pl_filler_note")}>
            <ToggleSwitch
              testId="settings-filler-removal"
              checked={s.filler_removal}
              onChange={(on) => change(setField("filler_removal", on))}
            />
          </FieldRow>
          {s.filler_removal && (
            <TextField
              multiline
              className="text-area"
              data-testid="settings-fillers"
              rows={2}
              placeholder={t("settings_pl_filler_ph")}
              stored={joinFillers(s.fillers)}
              onLeave={(text) => change(setField("fillers", parseFillers(text)))}
            />
          )}
          <FieldRow label={t("settings_pl_correction")} note={t("settings_pl_correction_note")}>
            <Select
              testId="settings-correction-hotkey"
              value={s.correction_hotkey}
              options={correctionKeyOptions(s.hotkey, t("settings_pl_correction_off"))}
              onChange={(value) => change(setField("correction_hotkey", value))}
            />
          </FieldRow>
        </>
      )}

      <h3>{t("settings_behavior")}</h3>
      <FieldRow label={t("settings_autostart")} note={t("settings_autostart_note")}>
        <ToggleSwitch
          testId="settings-launch-at-login"
          checked={s.launch_at_login}
          onChange={(on) => change(setField("launch_at_login", on))}
        />
      </FieldRow>
      <FieldRow label={t("settings_sound")}>
        <ToggleSwitch testId="settings-sound-feedback" checked={s.sound_feedback} onChange={(on) => change(setField("sound_feedback", on))} />
      </FieldRow>
      <FieldRow label={t("settings_auto_enter")}>
        <ToggleSwitch testId="settings-auto-enter" checked={s.auto_enter} onChange={(on) => change(setField("auto_enter", on))} />
      </FieldRow>
      <FieldRow label={t("settings_restore_clipboard")}>
        <ToggleSwitch
          testId="settings-restore-clipboard"
          checked={s.restore_clipboard}
          onChange={(on) => change(setField("restore_clipboard", on))}
        />
      </FieldRow>

      <h3>{t("settings_ai")}</h3>
      <FieldRow label={t("settings_ai_enabled")}>
        <ToggleSwitch testId="settings-ai-enabled" checked={ai.enabled} onChange={(on) => change(setAi("enabled", on))} />
      </FieldRow>
      <div className="online-notice">
        <div className="online-notice-title">{"⚠ " + t("settings_ai_online_title")}</div>
        <div className="small">{t("settings_ai_online_body")}</div>
      </div>
      {ai.enabled && (
        <>
          <FieldRow label={t("settings_ai_provider")}>
            <Select
              testId="settings-ai-provider"
              value={ai.provider}
              options={PROVIDER_OPTIONS}
              onChange={(value) => change(setProvider(value))}
            />
          </FieldRow>
          <div className="api-hint">
            <div className="api-hint-title">{t("settings_ai_where")}</div>
            <div className="small">{t("settings_ai_where_body")}</div>
            <button className="link-button" onClick={() => openUrl(RESELLER_URL).catch(() => {})}>
              {RESELLER_NAME + " を見る"}
            </button>
            <div className="field-note pr-note">
              <span className="pr-badge">PR</span>
              {t("settings_ai_pr")}
            </div>
          </div>
          <LabelledField htmlFor="ai-key" label={t("settings_ai_key")} note={t("settings_ai_key_note")}>
            <TextField
              type="password"
              id="ai-key"
              className="text-input wide"
              autoComplete="off"
              placeholder={t("settings_ai_key_ph")}
              stored={ai.api_key}
              onLeave={leave(ai.api_key, (text) => setAi("api_key", text))}
            />
          </LabelledField>
          <LabelledField htmlFor="ai-model" label={t("settings_ai_model")} note={hints.hint}>
            <TextField
              id="ai-model"
              className="text-input wide"
              placeholder={hints.example}
              stored={ai.model}
              onLeave={leave(ai.model, (text) => setAi("model", text))}
            />
          </LabelledField>
          {ai.provider === "custom" && (
            <LabelledField htmlFor="ai-base" label={t("settings_ai_base_url")} note={t("settings_ai_base_url_note")}>
              <TextField
                id="ai-base"
                className="text-input wide"
                placeholder={BASE_URL_EXAMPLE}
                stored={ai.base_url}
                onLeave={leave(ai.base_url, (text) => setAi("base_url", text))}
              />
            </LabelledField>
          )}
          <div className="report-actions ai-test">
            <button data-testid="settings-ai-test" disabled={isTesting} onClick={runTest}>
              {t(isTesting ? "settings_ai_testing" : "settings_ai_test")}
            </button>
            <span className="field-note">{t("settings_ai_test_note")}</span>
          </div>
          {result?.text && (
            <p className={result.isOk ? "muted small" : "error small"} data-testid="settings-ai-result">
              {result.text}
            </p>
          )}
          <p className={isPlaintext ? "warn small plaintext" : "warn small"}>{t("settings_ai_key_warning")}</p>
        </>
      )}
      <div className={ai.enabled ? "presets" : "presets disabled"}>
        <div className="presets-head">
          {t("settings_ai_presets")}
          {!ai.enabled && <span className="tag">{t("settings_ai_off_tag")}</span>}
        </div>
        {ai.presets.map((preset, index) => (
          <label className="preset-row" key={`${index}:${preset.id}`}>
            <input
              type="radio"
              name="preset"
              value={preset.id}
              checked={ai.active_preset === preset.id}
              disabled={!ai.enabled}
              onChange={() => change(setAi("active_preset", preset.id))}
            />
            <span className="preset-name">{preset.name}</span>
            {preset.id !== "custom" && <span className="preset-desc">{presetDescription(preset.prompt)}</span>}
          </label>
        ))}
        {ai.enabled && ai.active_preset === "custom" && (
          <LabelledField htmlFor="ai-prompt" label={t("settings_ai_prompt")} note={t("settings_ai_prompt_note")}>
            <TextField
              multiline
              id="ai-prompt"
              className="text-input wide"
              rows={5}
              placeholder={t("settings_ai_prompt_ph")}
              stored={ai.system_prompt}
              onLeave={leave(ai.system_prompt, (text) => setAi("system_prompt", text))}
            />
          </LabelledField>
        )}
      </div>
      <p className="muted small ai-note">{t("settings_ai_note")}</p>
    </div>
  );
}

// One wrapper per native command. Arguments keep their wire names (camelCase keys); results
// come back as the native side sends them. No wrapper catches an error.
import { invoke } from "./bridge";
import { createdAtStamp, fileStamp } from "./stamps";
import type { Diagnostics, HistoryEntry, ModelInfo, Report, Settings, SetupStatus } from "./types";

export const getSettings = () => invoke<Settings>("get_settings", {});
export const updateSettings = (settings: Settings) => invoke<null>("update_settings", { settings });
export const openUrl = (url: string) => invoke<null>("open_url", { url });
export const appVersion = () => invoke<string>("app_version", {});
export const aiTest = () => invoke<string>("ai_test", {});

export const historyList = (query = "", limit = 200) =>
  invoke<HistoryEntry[]>("history_list", { query, limit });
export const historyDelete = (id: number) => invoke<null>("history_delete", { id });
export const historyClear = () => invoke<null>("history_clear", {});
// Resolves with the path of the written file.
export const historyExportCsv = (query = "") =>
  invoke<string>("history_export_csv", { query, stamp: fileStamp(new Date()) });

export const setupStatus = () => invoke<SetupStatus>("setup_status", {});
export const modelCatalog = () => invoke<ModelInfo[]>("model_catalog", {});
export const downloadEngine = (gpu: boolean) => invoke<null>("download_engine", { gpu });
export const downloadModel = (model: string) => invoke<null>("download_model", { model });

// Resolves with the warning text, or "" when there is none.
export const platformWarning = () => invoke<string>("platform_warning", {});
export const openPrivacySettings = (which: string) => invoke<null>("open_privacy_settings", { which });
export const getDiagnostics = () => invoke<Diagnostics>("get_diagnostics", {});

export function submitReport(report: Report): Promise<string> {
  const now = new Date();
  return invoke<string>("submit_report", { report, stamp: fileStamp(now), createdAt: createdAtStamp(now) });
}
// True when the AI key would be stored in plain text (no keyring tool on this system).
export const secretIsPlaintext = () => invoke<boolean>("secret_is_plaintext", {});

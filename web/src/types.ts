// Records exchanged with the native side, with the keys as they travel (snake_case).

export interface AiPreset {
  id: string;
  name: string;
  prompt: string;
}

export interface AiSettings {
  enabled: boolean;
  provider: string;
  base_url: string;
  model: string;
  presets: AiPreset[];
  active_preset: string;
  system_prompt: string;
  api_key: string;
}

export interface Replacement {
  from: string;
  to: string;
  enabled: boolean;
}

export interface Settings {
  hotkey: string;
  mode: string;
  language: string;
  model: string;
  dictionary: string;
  launch_at_login: boolean;
  theme: string;
  ui_language: string;
  sound_feedback: boolean;
  auto_enter: boolean;
  restore_clipboard: boolean;
  ai: AiSettings;
  replacements: Replacement[];
  personal_learning: boolean;
  filler_removal: boolean;
  fillers: string[];
  correction_hotkey: string;
}

export interface HistoryEntry {
  id: number;
  text: string;
  app: string;
  created_at: string;
}

export interface SetupStatus {
  engine_ready: boolean;
  gpu_ready: boolean;
  gpu_pack_available: boolean;
  model_ready: boolean;
  model: string;
  installed_models: string[];
  platform: string;
}

export interface ModelInfo {
  name: string;
  label: string;
  size_mb: number;
  installed: boolean;
}

export interface Diagnostics {
  app_version: string;
  os: string;
  cpu: string;
  memory_gb: number;
  backend: string;
  model: string;
  language: string;
  microphone: string;
  recent_events: string[];
}

export interface Report {
  message: string;
  steps: string;
  email: string;
  include_diagnostics: boolean;
}

export interface DownloadProgress {
  kind: string;
  label: string;
  received: number;
  total: number;
  percent: number;
}

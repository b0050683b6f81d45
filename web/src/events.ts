// One wrapper per native event the main window follows; each hands its handler the payload alone.
import { listen, type UnlistenFn } from "./bridge";
import type { DownloadProgress, Settings } from "./types";

type Handler<T> = (payload: T) => void;

const follow =
  <T>(event: string) =>
  (handler: Handler<T>): Promise<UnlistenFn> =>
    listen<T>(event, (record) => handler(record.payload));

export const onRecordingChanged = follow<boolean>("recording-changed");
export const onTranscription = follow<string>("transcription");
export const onStatus = follow<string>("status");
export const onSettingsChanged = follow<Settings>("settings-changed");
export const onDownloadProgress = follow<DownloadProgress>("download-progress");

export const onHistoryChanged = (handler: () => void): Promise<UnlistenFn> =>
  listen<null>("history-changed", () => handler());

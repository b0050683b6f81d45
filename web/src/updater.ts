// Updater calls of the update box, loaded on first use.
import { Channel, invoke, Resource } from "./bridge";

export interface UpdateMetadata {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
  rawJson: Record<string, unknown>;
}

export type DownloadEvent = Record<string, unknown>;
type Options = Record<string, unknown>;

export class Update extends Resource {
  readonly available: boolean;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;
  #bytes: Resource | null = null;

  constructor(metadata: UpdateMetadata) {
    super(metadata.rid);
    this.available = metadata.available;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
    this.rawJson = metadata.rawJson;
  }

  async download(onEvent?: (event: DownloadEvent) => void, options: Options = {}): Promise<void> {
    const onEventChannel = new Channel<DownloadEvent>(onEvent);
    const bytesRid = await invoke<number>("plugin:updater|download", { ...options, onEvent: onEventChannel, rid: this.rid });
    await this.#bytes?.close().catch(() => {});
    this.#bytes = new Resource(bytesRid);
  }

  async install(): Promise<void> {
    if (!this.#bytes) throw "アップデートがまだダウンロードされていません";
    const bytes = this.#bytes;
    this.#bytes = null;
    await invoke("plugin:updater|install", { updateRid: this.rid, bytesRid: bytes.rid });
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void, options: Options = {}): Promise<void> {
    const onEventChannel = new Channel<DownloadEvent>(onEvent);
    return invoke("plugin:updater|download_and_install", { ...options, onEvent: onEventChannel, rid: this.rid });
  }

  async close(): Promise<void> {
    await this.#bytes?.close().catch(() => {});
    this.#bytes = null;
    await super.close();
  }
}

// Resolves with nothing when no newer version is offered.
export async function check(options: Options = {}): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>("plugin:updater|check", { ...options });
  return metadata ? new Update(metadata) : null;
}

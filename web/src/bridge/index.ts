// The page side of the script bridge: commands, events, resource handles and channels.
import { openChannel, registerCallback, send, unregisterCallback } from "./native";

export type UnlistenFn = () => Promise<void>;

export interface EventRecord<T> {
  event: string;
  id: number;
  payload: T;
}

// Calls a command with one object of arguments; rejects with the native error text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send(cmd, args) as Promise<T>;
}

// Delivers the named event from any source to the handler until the returned function is called.
export async function listen<T>(event: string, handler: (record: EventRecord<T>) => void): Promise<UnlistenFn> {
  const handlerId = registerCallback((record) => handler(record as EventRecord<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (error) {
    unregisterCallback(handlerId);
    throw error;
  }
  return () => unlisten(event, eventId, handlerId);
}

async function unlisten(event: string, eventId: number, handlerId: number): Promise<void> {
  unregisterCallback(handlerId);
  await invoke("plugin:event|unlisten", { event, eventId });
}

// A value the shell holds for the page, named by its resource id.
export class Resource {
  readonly rid: number;

  constructor(rid: number) {
    this.rid = rid;
  }

  close(): Promise<void> {
    return invoke("plugin:resources|close", { rid: this.rid });
  }
}

// Ordered messages from native code to a page callback, passed to a command as an argument.
export class Channel<T = unknown> {
  readonly id: number;
  #onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.#onmessage = onmessage ?? (() => {});
    this.id = openChannel((message) => this.#onmessage(message as T));
  }

  set onmessage(handler: (message: T) => void) {
    this.#onmessage = handler;
  }

  get onmessage(): (message: T) => void {
    return this.#onmessage;
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

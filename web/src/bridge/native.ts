// The wire between this page and the native shell. Everything else reaches the shell through
// the functions exported here, so this is the one file that knows the message format.
//
// Page to native: a JSON text { id, cmd, args } posted to the "nolu" message handler.
// Native to page: window.__nolu_receive(text) with an answer, an event or a channel message, or a
// batch of events.

type Callback = (value: unknown) => void;

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

interface ChannelState {
  onMessage: Callback;
  next: number;
  held: Map<number, unknown>;
  end: number | null;
}

interface MessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    __nolu_receive?: (message: string) => void;
    webkit?: { messageHandlers?: { nolu?: MessageHandler } };
  }
}

const pending = new Map<number, PendingCall>();
const callbacks = new Map<number, Callback>();
const channels = new Map<number, ChannelState>();
let lastCallId = 0;
let lastCallbackId = 0;
let lastChannelId = 0;

function handlerOf(): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.nolu;
}

// Sends one command; the promise settles with the native answer (an error is a plain string).
export function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = handlerOf();
  if (!handler) return Promise.reject("ネイティブ側に接続できません");
  const id = ++lastCallId;
  let text: string;
  try {
    text = JSON.stringify({ id, cmd, args });
  } catch (error) {
    return Promise.reject(String(error));
  }
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      handler.postMessage(text);
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
}

// Registers a page callback for event delivery and returns its id.
export function registerCallback(callback: Callback): number {
  const id = ++lastCallbackId;
  callbacks.set(id, callback);
  return id;
}

export function unregisterCallback(id: number): void {
  callbacks.delete(id);
}

// Opens a channel; the returned id goes into a command's arguments as { __channel__: id }.
export function openChannel(onMessage: Callback): number {
  const id = ++lastChannelId;
  channels.set(id, { onMessage, next: 0, held: new Map(), end: null });
  return id;
}

function deliverChannel(id: number, index: unknown, message: unknown, isEnd: boolean): void {
  const channel = channels.get(id);
  if (!channel || typeof index !== "number") return;
  if (isEnd) channel.end = index;
  else if (index >= channel.next) channel.held.set(index, message);
  while (channel.held.has(channel.next)) {
    const next = channel.held.get(channel.next);
    channel.held.delete(channel.next);
    channel.next += 1;
    safely(channel.onMessage, next);
  }
  if (channel.end !== null && channel.next >= channel.end) channels.delete(id);
}

function safely(callback: Callback, value: unknown): void {
  try {
    callback(value);
  } catch (error) {
    console.error(error);
  }
}

function handle(message: Record<string, unknown>): void {
  switch (message.kind) {
    case "answer": {
      const call = pending.get(message.id as number);
      if (!call) return;
      pending.delete(message.id as number);
      if ("error" in message) call.reject(message.error);
      else call.resolve(message.value ?? null);
      return;
    }
    case "event": {
      const callback = callbacks.get(message.handler as number);
      if (callback)
        safely(callback, { event: message.event, id: message.listener, payload: message.payload ?? null });
      return;
    }
    case "channel":
      deliverChannel(message.channel as number, message.index, message.message, message.end === true);
      return;
  }
}

const isRecord = (value: unknown): value is Record<string, unknown> => !!value && typeof value === "object";

function receive(text: string): void {
  let message: unknown;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (!isRecord(message)) return;
  // Frequent events come several to a call, in the order they were sent.
  if (message.kind === "batch") {
    if (Array.isArray(message.messages)) for (const each of message.messages) if (isRecord(each)) handle(each);
    return;
  }
  handle(message);
}

window.__nolu_receive = receive;

// A minimal page side of the script bridge, for the shell's tests (the real one is in web/).
const calls = new Map();
const handlers = new Map();
const channels = new Map();
let nextCall = 1;
let nextHandler = 1;
let nextChannel = 1;

window.__nolu_receive = (text) => {
  const message = JSON.parse(text);
  if (message.kind === "batch") message.messages.forEach(receiveOne);
  else receiveOne(message);
};

const receiveOne = (message) => {
  if (message.kind === "answer") {
    const call = calls.get(message.id);
    calls.delete(message.id);
    if (!call) return;
    if ("error" in message) call.reject(message.error);
    else call.resolve(message.value);
  } else if (message.kind === "event") {
    const handler = handlers.get(message.handler);
    if (handler) handler({ event: message.event, id: message.listener, payload: message.payload });
  } else if (message.kind === "channel") {
    const channel = channels.get(message.channel);
    if (channel) channel.receive(message);
  }
};

export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextCall++;
    calls.set(id, { resolve, reject });
    window.webkit.messageHandlers.nolu.postMessage(JSON.stringify({ id, cmd, args }));
  });
}

// The same with the arguments as JSON text, for numbers that a script cannot hold exactly.
export function invokeText(cmd, argsText) {
  return new Promise((resolve, reject) => {
    const id = nextCall++;
    calls.set(id, { resolve, reject });
    window.webkit.messageHandlers.nolu.postMessage(`{"id":${id},"cmd":${JSON.stringify(cmd)},"args":${argsText}}`);
  });
}

export async function listen(event, handler) {
  const handlerId = nextHandler++;
  handlers.set(handlerId, handler);
  const eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  return async () => {
    handlers.delete(handlerId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

// Messages in index order; `done` resolves with them once the end marker's index is reached.
export function channel() {
  const id = nextChannel++;
  const held = new Map();
  const delivered = [];
  let end = null;
  let finish;
  const done = new Promise((resolve) => (finish = resolve));
  const flush = () => {
    while (held.has(delivered.length)) {
      delivered.push(held.get(delivered.length));
      held.delete(delivered.length - 1);
    }
    if (end !== null && delivered.length >= end) {
      channels.delete(id);
      finish(delivered);
    }
  };
  channels.set(id, {
    receive(message) {
      if (message.end) end = message.index;
      else held.set(message.index, message.message);
      flush();
    },
  });
  return { argument: { __channel__: id }, done };
}

export const report = (name, value) => invoke("test_report", { name, value });
export const done = () => invoke("test_done", {});

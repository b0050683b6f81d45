// A stand-in for the native side of the script bridge, speaking its wire format. It is
// self-contained so the browser test can inject its source into a page as it stands.
//
// answers: command name -> a value, or a function of the arguments returning
//   { value } or { error }. Commands without an answer get the error "unknown command".
// hold(call): return true to keep the call unanswered until fake.releaseHeld().
export function installFakeNative(win, answers = {}) {
  const fake = {
    calls: [],
    answers,
    hold: () => false,
    held: [],
    listeners: new Map(),
    nextListener: 1,
  };
  const deliver = (message) => win.setTimeout(() => win.__nolu_receive(JSON.stringify(message)), 0);

  fake.respond = (call) => {
    if (call.cmd === "plugin:event|listen") {
      const id = fake.nextListener++;
      fake.listeners.set(id, { event: call.args.event, handler: call.args.handler });
      return { value: id };
    }
    if (call.cmd === "plugin:event|unlisten") {
      fake.listeners.delete(call.args.eventId);
      return { value: null };
    }
    const answer = fake.answers[call.cmd];
    if (answer === undefined) return { error: `unknown command ${call.cmd}` };
    return typeof answer === "function" ? answer(call.args) : { value: answer };
  };
  fake.answer = (call, result) => deliver({ kind: "answer", id: call.id, ...result });
  fake.releaseHeld = (result) => {
    const calls = fake.held.splice(0);
    for (const call of calls) fake.answer(call, result ?? fake.respond(call));
    return calls;
  };
  fake.emit = (event, payload) => {
    for (const [id, listener] of fake.listeners)
      if (listener.event === event)
        deliver({ kind: "event", event, listener: id, handler: listener.handler, payload });
  };
  fake.channel = (channel, index, message) => deliver({ kind: "channel", channel, index, message });
  fake.channelEnd = (channel, index) => deliver({ kind: "channel", channel, index, end: true });
  fake.callsOf = (cmd) => fake.calls.filter((call) => call.cmd === cmd);

  win.webkit = {
    messageHandlers: {
      nolu: {
        postMessage(text) {
          if (typeof text !== "string") throw new Error("the bridge takes JSON text");
          const call = JSON.parse(text);
          fake.calls.push(call);
          if (fake.hold(call)) fake.held.push(call);
          else fake.answer(call, fake.respond(call));
        },
      },
    },
  };
  win.__noluFake = fake;
  return fake;
}

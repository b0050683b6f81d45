export interface Call {
  id: number;
  cmd: string;
  args: Record<string, any>;
}
export type Result = { value: unknown } | { error: unknown };
export interface FakeNative {
  calls: Call[];
  answers: Record<string, unknown>;
  hold: (call: Call) => boolean;
  held: Call[];
  listeners: Map<number, { event: string; handler: number }>;
  respond(call: Call): Result;
  answer(call: Call, result: Result): void;
  releaseHeld(result?: Result): Call[];
  emit(event: string, payload: unknown): void;
  channel(channel: number, index: number, message: unknown): void;
  channelEnd(channel: number, index: number): void;
  callsOf(cmd: string): Call[];
}
export function installFakeNative(win: Window, answers?: Record<string, unknown>): FakeNative;

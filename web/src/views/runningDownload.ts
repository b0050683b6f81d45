// A download goes on in the native side after the Models screen is left. Keeping its promise
// here lets a screen shown again see it as under way (and wait for its answer) instead of
// starting the same download a second time; `place` says which button started it.
export interface RunningDownload {
  call: Promise<unknown>;
  place: string;
}

let running: RunningDownload | null = null;

// Starts `run` unless a download is already under way; either way returns the one running.
export function startDownload(run: () => Promise<unknown>, place: string): RunningDownload {
  if (running) return running;
  const started: RunningDownload = { call: run(), place };
  running = started;
  const forget = () => {
    if (running === started) running = null;
  };
  started.call.then(forget, forget);
  return started;
}

export function runningDownload(): RunningDownload | null {
  return running;
}

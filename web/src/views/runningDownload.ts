// A download goes on in the native side after the Models screen is left. Keeping its promise
// here lets a screen shown again see it as under way (and wait for its answer) instead of
// starting the same download a second time.
let running: Promise<unknown> | null = null;

// Starts `run` unless a download is already under way; either way returns the one running.
export function startDownload(run: () => Promise<unknown>): Promise<unknown> {
  if (running) return running;
  const call = run();
  running = call;
  const forget = () => {
    if (running === call) running = null;
  };
  call.then(forget, forget);
  return call;
}

export function runningDownload(): Promise<unknown> | null {
  return running;
}

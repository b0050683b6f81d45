// Process calls of the update box, loaded on first use.
import { invoke } from "./bridge";

export const relaunch = () => invoke<void>("plugin:process|restart", {});
// The shell refuses this one; it is kept so the module offers both process calls.
export const exit = (code = 0) => invoke<void>("plugin:process|exit", { code });

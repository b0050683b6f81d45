// The updater and process calls are needed only by the update box, so they load on first use.
export const loadUpdater = () => import("./updater");
export const loadProcess = () => import("./process");

export type View = "hud" | "main";

// The HUD window loads "index.html#hud"; every other address is the main window.
export function pickView(hash: string): View {
  return hash === "#hud" ? "hud" : "main";
}

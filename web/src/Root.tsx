import type { View } from "./route";
import { HudView } from "./views/HudView";
import { MainWindow } from "./views/MainWindow";

export function Root({ view }: { view: View }) {
  return view === "hud" ? <HudView /> : <MainWindow />;
}

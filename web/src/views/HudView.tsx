import { useEffect, useState } from "react";
import { onStatus } from "../events";
import { useNativeEvent } from "../nativeEvents";

// The HUD window's view: a transparent page that shows the pill only while there is something
// to say.
export function HudView() {
  const [status, setStatus] = useState("");
  useNativeEvent(onStatus, setStatus);
  useEffect(() => {
    const root = document.getElementById("root");
    document.body.classList.add("hud-body");
    root?.classList.add("hud-body");
    return () => {
      document.body.classList.remove("hud-body");
      root?.classList.remove("hud-body");
    };
  }, []);

  if (!status) return null;
  return (
    <div className="hud">
      <div className="hud-spinner" />
      <div className="hud-label">{status}</div>
    </div>
  );
}

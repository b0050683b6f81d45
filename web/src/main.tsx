import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { pickView } from "./route";
import { Root } from "./Root";
import "./styles.css";

// The page's address is read once: the window never navigates elsewhere.
const view = pickView(window.location.hash);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root view={view} />
  </StrictMode>,
);


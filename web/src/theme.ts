import { useEffect } from "react";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function desktopScheme(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

// Sets data-theme on the root element from the settings' theme. "system" and no theme follow the
// desktop until the returned cleanup runs; any other text takes the desktop's preference once.
export function applyTheme(theme: string | null | undefined): () => void {
  const scheme = desktopScheme();
  const resolve = () => {
    if (theme === "light" || theme === "dark") return theme;
    return scheme?.matches ? "dark" : "light";
  };
  const apply = () => document.documentElement.setAttribute("data-theme", resolve());
  apply();
  if (!scheme || (theme !== "system" && theme != null)) return () => {};
  scheme.addEventListener("change", apply);
  return () => scheme.removeEventListener("change", apply);
}

// Keeps the page's theme in step with `theme` while the calling view is shown.
export function useTheme(theme: string | null | undefined): void {
  useEffect(() => applyTheme(theme), [theme]);
}

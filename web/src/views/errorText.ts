// The text of a failed call as the user sees it: the native side rejects with a plain string,
// the page's own facilities (clipboard, module loading) with an Error.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

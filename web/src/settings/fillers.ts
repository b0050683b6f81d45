// The fillers text area shows the list joined with "、" and reads it back split at "、", ","
// and line breaks, each piece trimmed and the empty ones dropped.
export const joinFillers = (fillers: string[]): string => fillers.join("、");

export function parseFillers(text: string): string[] {
  return text
    .split(/[、,\r\n]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

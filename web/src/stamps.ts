const two = (value: number) => String(value).padStart(2, "0");

// Local date and time as YYYYMMDD-HHMMSS, for file names made by the native side.
export function fileStamp(at: Date): string {
  const date = String(at.getFullYear()).padStart(4, "0") + two(at.getMonth() + 1) + two(at.getDate());
  return `${date}-${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
}

// The same instant in UTC, ISO 8601 with milliseconds and a trailing "Z".
export function createdAtStamp(at: Date): string {
  return at.toISOString();
}

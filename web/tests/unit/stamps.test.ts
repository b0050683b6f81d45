import { beforeAll, describe, expect, it } from "vitest";
import { createdAtStamp, fileStamp } from "../../src/stamps";

beforeAll(() => {
  process.env.TZ = "Asia/Tokyo";
});

describe("stamps", () => {
  const cases = [
    { name: "leading zeros kept", at: () => new Date(2026, 0, 3, 9, 5, 7), file: "20260103-090507", iso: "2026-01-03T00:05:07.000Z" },
    { name: "last second of the year", at: () => new Date(2026, 11, 31, 23, 59, 59, 999), file: "20261231-235959", iso: "2026-12-31T14:59:59.999Z" },
    { name: "local day ahead of UTC", at: () => new Date(2026, 0, 1, 3, 0, 0, 45), file: "20260101-030000", iso: "2025-12-31T18:00:00.045Z" },
    { name: "midnight", at: () => new Date(2025, 9, 10, 0, 0, 0), file: "20251010-000000", iso: "2025-10-09T15:00:00.000Z" },
  ];

  it.each(cases)("$name", ({ at, file, iso }) => {
    const instant = at();
    expect(fileStamp(instant)).toBe(file);
    expect(createdAtStamp(instant)).toBe(iso);
  });

  it("follows the local zone, not UTC", () => {
    process.env.TZ = "UTC";
    try {
      expect(fileStamp(new Date("2026-01-03T00:05:07Z"))).toBe("20260103-000507");
    } finally {
      process.env.TZ = "Asia/Tokyo";
    }
  });
});

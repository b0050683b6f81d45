// The level bars on the HUD: 22 rounded SVG rectangles under one gradient and one glow. Changing
// their attributes repaints just the bars; a 2D canvas would make WebKit run its display-refresh
// clock (a thread at the screen's rate and messages both ways) for every frame drawn.
import { BARS, type Levels } from "./levels";

export const BAR_WIDTH = 2.4;
export const HEIGHT_SHARE = 0.95;
export const GRADIENT = ["#2E9BE6", "#22D3EE", "#2DD4BF"];
export const GLOW_COLOUR = "rgb(34, 211, 238)";
export const GLOW_OPACITY = 0.55;
// A canvas shadow blur of 5 is a Gaussian of standard deviation 2.5.
export const GLOW_DEVIATION = 2.5;
export const FILL_ID = "hud-bar-fill";
export const GLOW_ID = "hud-bar-glow";

export interface Bar {
  x: number;
  y: number;
  height: number;
  radius: number;
}

// Where the bars stand in a box of `width` × `height` CSS pixels for the shown levels: 23 equal
// gaps around them, centred on the middle line, never lower than they are wide.
export function barLayout(width: number, height: number, shown: readonly number[]): Bar[] {
  const gap = (width - BARS * BAR_WIDTH) / (BARS + 1);
  const bars: Bar[] = [];
  for (let i = 0; i < BARS; i++) {
    const barHeight = Math.max(BAR_WIDTH, (shown[i] ?? 0) * height * HEIGHT_SHARE);
    bars.push({
      x: gap + i * (BAR_WIDTH + gap),
      y: height / 2 - barHeight / 2,
      height: barHeight,
      radius: Math.min(1.2, BAR_WIDTH / 2, barHeight / 2),
    });
  }
  return bars;
}

export interface BarElements {
  svg: SVGSVGElement;
  fill: SVGLinearGradientElement;
  rects: SVGRectElement[];
}

const text = (value: number) => String(Math.round(value * 1000) / 1000);

// Puts the shown levels on the bars; the gradient follows the box's width.
export function drawBars(elements: BarElements, levels: Levels): void {
  const box = elements.svg.getBoundingClientRect();
  const width = text(box.width);
  if (elements.fill.getAttribute("x2") !== width) elements.fill.setAttribute("x2", width);
  barLayout(box.width, box.height, levels.shown).forEach((bar, i) => {
    const rect = elements.rects[i];
    if (!rect) return;
    rect.setAttribute("x", text(bar.x));
    rect.setAttribute("y", text(bar.y));
    rect.setAttribute("height", text(bar.height));
    rect.setAttribute("rx", text(bar.radius));
  });
}

// Draws the level bars on the HUD's canvas, in device pixels so the thin bars stay sharp.
import { BARS, easeShown, type Levels } from "./levels";

export const BAR_WIDTH = 2.4;
export const HEIGHT_SHARE = 0.95;
const GRADIENT = ["#2E9BE6", "#22D3EE", "#2DD4BF"];
const GLOW_COLOUR = "rgba(34, 211, 238, 0.55)";
const GLOW_BLUR = 5;

export interface BarCanvas {
  clientWidth: number;
  clientHeight: number;
  width: number;
  height: number;
}

type Context = Pick<
  CanvasRenderingContext2D,
  | "setTransform"
  | "clearRect"
  | "createLinearGradient"
  | "beginPath"
  | "moveTo"
  | "arcTo"
  | "closePath"
  | "fill"
  | "fillStyle"
  | "shadowColor"
  | "shadowBlur"
>;

function roundedBar(context: Context, x: number, y: number, width: number, height: number): void {
  const radius = Math.min(1.2, width / 2, height / 2);
  context.moveTo(x + radius, y);
  context.arcTo(x + width, y, x + width, y + height, radius);
  context.arcTo(x + width, y + height, x, y + height, radius);
  context.arcTo(x, y + height, x, y, radius);
  context.arcTo(x, y, x + width, y, radius);
  context.closePath();
}

// Eases the shown levels one frame toward the targets and draws them.
export function drawBars(canvas: BarCanvas, context: Context, levels: Levels, pixelRatio: number): void {
  const ratio = pixelRatio > 0 && Number.isFinite(pixelRatio) ? pixelRatio : 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  const bufferWidth = Math.round(width * ratio);
  const bufferHeight = Math.round(height * ratio);
  if (canvas.width !== bufferWidth) canvas.width = bufferWidth;
  if (canvas.height !== bufferHeight) canvas.height = bufferHeight;
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.clearRect(0, 0, width, height);

  const gradient = context.createLinearGradient(0, 0, width, 0);
  GRADIENT.forEach((colour, i) => gradient.addColorStop(i / (GRADIENT.length - 1), colour));
  context.fillStyle = gradient;
  context.shadowColor = GLOW_COLOUR;
  context.shadowBlur = GLOW_BLUR;

  easeShown(levels);
  const gap = (width - BARS * BAR_WIDTH) / (BARS + 1);
  // One path and one fill: the glow is blurred once for all bars instead of once per bar.
  context.beginPath();
  for (let i = 0; i < BARS; i++) {
    const barHeight = Math.max(BAR_WIDTH, levels.shown[i] * height * HEIGHT_SHARE);
    roundedBar(context, gap + i * (BAR_WIDTH + gap), height / 2 - barHeight / 2, BAR_WIDTH, barHeight);
  }
  context.fill();
}

// The built page in headless Chromium, served from a loopback server of this test's own, with
// a stand-in native side injected before the page's script runs.
//   node tests/browser/pages.test.mjs [dist dir] [screenshot dir]
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, relative, resolve, sep } from "node:path";
import { after, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { installFakeNative } from "../support/fake-native.js";

const here = new URL(".", import.meta.url).pathname;
const distDir = resolve(process.argv[2] ?? join(here, "../../dist"));
const shotDir = resolve(process.argv[3] ?? join(distDir, "../screenshots"));

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}
const assetPaths = listFiles(distDir).map((path) => "/" + relative(distDir, path).split(sep).join("/"));
const assetNamed = (pattern) => assetPaths.find((path) => pattern.test(path));

const SETTINGS = {
  hotkey: "AltRight",
  mode: "hold",
  language: "ja",
  model: "small",
  dictionary: "",
  launch_at_login: false,
  theme: "system",
  ui_language: "ja",
  sound_feedback: true,
  auto_enter: false,
  restore_clipboard: true,
  ai: { enabled: false, provider: "openai", base_url: "", model: "", presets: [], active_preset: "tidy", system_prompt: "", api_key: "" },
  replacements: [],
  personal_learning: false,
  filler_removal: false,
  fillers: [],
  correction_hotkey: "ControlRight",
};
const ANSWERS = {
  get_settings: SETTINGS,
  app_version: "0.1.7",
  setup_status: { engine_ready: true, gpu_ready: false, gpu_pack_available: true, model_ready: true, model: "small", installed_models: ["small"], platform: "linux" },
  platform_warning: "",
  model_catalog: [],
  history_list: [],
  "plugin:updater|check": null,
};

let server;
let origin;
let context;
let profileDir;
const requested = [];
const pageErrors = [];

before(async () => {
  server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    requested.push(path);
    const file = path === "/" ? "/index.html" : path;
    if (!assetPaths.includes(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": MIME[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(join(distDir, file)));
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  origin = `http://127.0.0.1:${server.address().port}`;

  profileDir = mkdtempSync(join(tmpdir(), "nolu-web-chromium-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 900, height: 640 },
  });
  // Nothing leaves this machine: every request other than to the test's server fails.
  await context.route("**/*", (route) => (route.request().url().startsWith(origin + "/") ? route.continue() : route.abort()));
  await context.addInitScript({ content: `(${installFakeNative.toString()})(window, ${JSON.stringify(ANSWERS)});` });
  mkdirSync(shotDir, { recursive: true });
});

after(async () => {
  await context?.close();
  server?.close();
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
});

async function openPage(hash = "", viewport) {
  const page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") pageErrors.push(message.text());
  });
  if (viewport) await page.setViewportSize(viewport);
  return page;
}

const dataTheme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe("built page", () => {
  it("has the six files with hashed names and the page that names them", () => {
    assert.equal(assetPaths.length, 6, assetPaths.join(", "));
    assert.ok(assetPaths.includes("/index.html"));
    for (const path of assetPaths.filter((p) => p !== "/index.html"))
      assert.match(path, /^\/assets\/[a-z]+-[A-Za-z0-9_-]{8}\.(js|css|png)$/);
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    const script = html.match(/<script type="module" crossorigin src="([^"]+)"><\/script>/);
    const style = html.match(/<link rel="stylesheet" crossorigin href="([^"]+)">/);
    assert.ok(script && assetPaths.includes(script[1]), "module script");
    assert.ok(style && assetPaths.includes(style[1]), "stylesheet");
    assert.match(html, /^<!doctype html>\s*<html lang="ja">/i);
    assert.match(html, /<meta charset="UTF-8" \/>/);
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
    assert.match(html, /<title>NOLU<\/title>/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
    assert.doesNotMatch(html, /modulepreload|nonce|Content-Security-Policy/);
    assert.ok(assetNamed(/^\/assets\/updater-.*\.js$/) && assetNamed(/^\/assets\/process-.*\.js$/) && assetNamed(/\.png$/));
  });

  it("follows the desktop colour scheme live and the settings' theme when one is set", async () => {
    const page = await openPage();
    await page.emulateMedia({ colorScheme: "dark" });
    await page.goto(origin + "/index.html");
    await page.waitForSelector(".titlebar");
    await page.waitForFunction(() => window.__noluFake.callsOf("get_settings").length === 1);
    assert.equal(await dataTheme(page), "dark");
    assert.equal(await bodyBackground(page), "rgb(15, 17, 23)");

    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    assert.equal(await bodyBackground(page), "rgb(246, 247, 249)");
    await page.screenshot({ path: join(shotDir, "main-light.png") });

    await page.evaluate((settings) => window.__noluFake.emit("settings-changed", { ...settings, theme: "dark" }), SETTINGS);
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !matchMedia("(prefers-color-scheme: dark)").matches);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    assert.equal(await dataTheme(page), "dark");
    await page.screenshot({ path: join(shotDir, "main-dark.png") });

    await page.emulateMedia({ colorScheme: "light" });
    await page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
    assert.equal(await bodyBackground(page), "rgb(15, 17, 23)", "no data-theme means the dark palette");
    await page.close();
  });

  it("loads the updater and process modules only on first use", async () => {
    requested.length = 0;
    const page = await openPage();
    await page.goto(origin + "/index.html");
    await page.waitForSelector(".titlebar");
    await page.waitForLoadState("networkidle");
    const updaterPath = assetNamed(/^\/assets\/updater-.*\.js$/);
    const processPath = assetNamed(/^\/assets\/process-.*\.js$/);
    assert.ok(!requested.includes(updaterPath) && !requested.includes(processPath), requested.join(", "));

    const names = await page.evaluate(async ([updater, process]) => {
      const [u, p] = await Promise.all([import(updater), import(process)]);
      const none = await u.check();
      return { updater: Object.keys(u).sort(), process: Object.keys(p).sort(), none };
    }, [updaterPath, processPath]);
    assert.deepEqual(names, { updater: ["Update", "check"], process: ["exit", "relaunch"], none: null });
    const sent = await page.evaluate(() => window.__noluFake.callsOf("plugin:updater|check").map((call) => call.args));
    assert.deepEqual(sent, [{}]);
    await page.close();
  });

  it("shows the HUD on a transparent page", async () => {
    const page = await openPage("#hud", { width: 120, height: 30 });
    await page.emulateMedia({ colorScheme: "light" });
    await page.goto(origin + "/index.html#hud");
    await page.waitForFunction(() => document.body.classList.contains("hud-body") && window.__noluFake.listeners.size > 0);
    assert.equal(await bodyBackground(page), "rgba(0, 0, 0, 0)");
    assert.equal(await page.locator(".app").count(), 0);
    await page.screenshot({ path: join(shotDir, "hud-idle.png"), omitBackground: true });

    await page.evaluate(() => window.__noluFake.emit("status", "認識中…"));
    await page.waitForSelector(".hud .hud-label");
    assert.equal(await page.locator(".hud-label").textContent(), "認識中…");
    await page.screenshot({ path: join(shotDir, "hud-busy.png"), omitBackground: true });
    await page.close();
  });

  it("shows Home and Settings in every display language and theme", async () => {
    for (const ui_language of ["ja", "en", "zh"])
      for (const theme of ["light", "dark"]) {
        const page = await openPage("", { width: 900, height: 640 });
        const settings = { ...SETTINGS, ui_language, theme, ai: { ...SETTINGS.ai, enabled: true }, personal_learning: true, filler_removal: true,
          replacements: [{ from: "のる", to: "NOLU", enabled: true }], fillers: ["えーと", "あのー"] };
        await page.goto(origin + "/index.html");
        await page.waitForFunction(() => window.__noluFake.listeners.size >= 4 && window.__noluFake.callsOf("get_settings").length === 1);
        await page.evaluate((settings) => {
          Object.assign(window.__noluFake.answers, { secret_is_plaintext: false, update_settings: null });
          window.__noluFake.emit("settings-changed", settings);
        }, settings);
        await page.waitForFunction((theme) => document.documentElement.dataset.theme === theme, theme);
        await page.waitForSelector(".hint kbd");
        assert.equal(await page.locator(".hint kbd").textContent(), "Right Alt");
        await page.screenshot({ path: join(shotDir, `home-${ui_language}-${theme}.png`) });
        await page.click('.tabs button[data-tab="settings"]');
        await page.waitForSelector(".settings h3");
        // The content area scrolls; a tall window shows the whole screen at once.
        await page.setViewportSize({ width: 900, height: 2400 });
        await page.screenshot({ path: join(shotDir, `settings-${ui_language}-${theme}.png`) });
        await page.close();
      }
  });

  it("ran without script errors", () => {
    assert.deepEqual(pageErrors, []);
  });
});

"""Settings changed in the window reach settings.json and the keyring and take effect; the display
language switches every screen; screenshots of Home and Settings in each language and theme."""
import json
import struct
import unittest
import zlib

from selenium.webdriver.common.by import By

from harness import KEYS_RECORDED, dictate, free_port, install_stand_in_engine, scenario, wait_until, RIGHT_ALT

PAGE_LANGUAGES = {"ja": "ja", "en": "en", "zh": "zh-CN"}
PALETTES = {  # the colours a control must be drawn in, by theme
    "dark": {"panel-2": (0x1e, 0x22, 0x30), "muted": (0x9a, 0xa0, 0xad)},
    "light": {"panel-2": (0xf1, 0xf3, 0xf6), "muted": (0x6b, 0x72, 0x80)},
}
# Clicks the switch around the checkbox given, then answers with the failure line's text and
# whether it lies inside the window, read when the line appears.
SEEN_WHEN_IT_APPEARS = """
    const [box, done] = arguments;
    new MutationObserver((_, observer) => {
        const line = document.querySelector(".save-failed[role='alert']");
        if (!line) return;
        observer.disconnect();
        const r = line.getBoundingClientRect();
        done({text: line.textContent, top: r.top, bottom: r.bottom, height: window.innerHeight,
              in_view: r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth});
    }).observe(document.body, {childList: true, subtree: true});
    box.parentElement.click();
"""

SCREEN_TEXTS = {  # one text of each screen's own, by tab
    "home": "home_last",
    "settings": "settings_repl",
    "history": "history_export",
    "report": "report_what",
    "setup": "setup_engine",
}
AI_REPLY = "AIが整えた文です。"
AI_KEY = "sk-e2e-0123456789"


def pixel(png, x, y):
    """The RGB colour at x, y of an 8-bit, non-interlaced PNG (as WebDriver's screenshots are)."""
    position, packed = 8, b""
    while position < len(png):
        length, kind = struct.unpack(">I4s", png[position:position + 8])
        body = png[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, _, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            packed += body
        position += 12 + length
    assert depth == 8 and interlace == 0 and colour_type in (2, 6), "an unexpected PNG form"
    channels = 4 if colour_type == 6 else 3
    stride = width * channels
    raw = zlib.decompress(packed)
    previous = bytearray(stride)
    for row in range(y + 1):
        kind, line = raw[row * (stride + 1)], bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, up_left = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - up_left
                near = min((abs(guess - left), 0, left), (abs(guess - up), 1, up), (abs(guess - up_left), 2, up_left))
                line[i] = (line[i] + near[2]) & 255
        previous = line
    return tuple(previous[x * channels:x * channels + 3])


def colours_at(nolu, element, x, ys):
    """The colours drawn at x and each of ys of an element in the window (element screenshots of a
    select come back black in this driver, so the window's own is read)."""
    rect = nolu.window("main").execute_script(
        "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top]", element)
    png = nolu.screenshot_png()
    return [pixel(png, int(rect[0]) + x, int(rect[1]) + y) for y in ys]


def colour_at(nolu, element, x, y):
    return colours_at(nolu, element, x, [y])[0]


def close_to(colour, expected, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class SettingsThroughTheWindow(unittest.TestCase):
    @scenario
    def test_changes_are_saved_and_used_and_every_screen_speaks_the_chosen_language(self, world):
        desktop = world.start_desktop()
        keyring = world.start_keyring()
        pulse = world.start_pulse()
        ai = world.start_server("ai", [{
            "method": "POST", "path": "/v1/chat/completions",
            "headers": [["Content-Type", "application/json"]],
            "body": json.dumps({"choices": [{"message": {"role": "assistant", "content": AI_REPLY}}]}),
        }])
        record = world.root / "engine-record"
        record.mkdir()
        install_stand_in_engine(world.data, "hello from the road", record)
        (world.data / "models").mkdir(parents=True)
        (world.data / "models" / "ggml-small.bin").write_bytes(b"model")
        nolu = world.start_nolu()
        nolu.wait_for_output(KEYS_RECORDED)

        # Display language and theme: every screen follows; screenshots are kept.
        for language in ("ja", "en", "zh"):
            texts = world.dictionary(language)
            nolu.tab("settings")
            nolu.choose("settings-ui-language", language)
            wait_until(lambda: world.settings()["ui_language"] == language, 10, "ui_language in settings.json")
            # The page's language picks the glyph forms of the CJK characters.
            self.assertEqual(nolu.window("main").execute_script("return document.documentElement.lang"),
                             PAGE_LANGUAGES[language])
            for tab, key in SCREEN_TEXTS.items():
                with self.subTest(language=language, tab=tab):
                    nolu.tab(tab)
                    self.assertEqual(nolu.find(f"button[data-tab='{tab}']").text, texts["tab_" + tab])
                    nolu.wait_for_text(texts[key], timeout=10)
            for theme in ("light", "dark"):
                nolu.tab("settings")
                nolu.choose("settings-theme", theme)
                wait_until(lambda: nolu.window("main").execute_script(
                    "return document.documentElement.dataset.theme") == theme, 10, f"the {theme} theme")
                world.keep(f"settings-{language}-{theme}.png")
                nolu.tab("home")
                world.keep(f"home-{language}-{theme}.png")
        self.assertEqual(world.settings()["theme"], "dark")
        page = nolu.window("main")
        self.assertNotEqual(page.execute_script("return getComputedStyle(document.body).backgroundColor"),
                            "rgb(255, 255, 255)")

        # Recognition language, hotkey mode, a replacement rule, the AI provider and its key.
        nolu.tab("settings")
        nolu.choose("settings-language", "en")
        nolu.choose("settings-mode", "toggle")
        nolu.find("[data-testid='settings-repl-add']").click()
        nolu.type_into(".repl-row > input:nth-of-type(1)", "hello")
        wait_until(lambda: world.settings()["replacements"][:1] == [{"from": "hello", "to": "", "enabled": True}], 10,
                   "the rule's first half")
        nolu.type_into(".repl-row > input:nth-of-type(2)", "goodbye")
        nolu.flip("input[data-testid='settings-ai-enabled']")
        nolu.choose("settings-ai-provider", "custom")
        nolu.type_into("#ai-base", ai.url("/v1"))
        nolu.type_into("#ai-model", "e2e-model")
        nolu.type_into("#ai-key", AI_KEY)
        wait_until(lambda: world.settings()["ai"]["api_key"] == "keyring:v1", 10, "the key's marker in settings.json")
        saved = world.settings()
        self.assertEqual(saved["language"], "en")
        self.assertEqual(saved["mode"], "toggle")
        self.assertEqual(saved["replacements"], [{"from": "hello", "to": "goodbye", "enabled": True}])
        self.assertEqual({k: saved["ai"][k] for k in ("enabled", "provider", "base_url", "model")},
                         {"enabled": True, "provider": "custom", "base_url": ai.url("/v1"), "model": "e2e-model"})
        self.assertNotIn(AI_KEY, (world.data / "settings.json").read_text())
        self.assertEqual((world.data / "settings.json").stat().st_mode & 0o077, 0)
        self.assertEqual(keyring.lookup("service", "NOLU", "account", "ai-api-key"), AI_KEY)

        # The next dictation uses them: the engine hears "en", the rule runs, then the AI request.
        # (The key listener keeps the mode it started with: still hold.)
        target = world.start_target()
        dictate(desktop, pulse, nolu, "hello from the road")
        wait_until(lambda: target.pastes(), 60, "the paste")
        self.assertEqual(target.pastes(), [AI_REPLY])
        args = (record / "args").read_text().split("\n")
        self.assertEqual(args[args.index("-l") + 1], "en")
        requests = [r for r in ai.requests() if r["path"] == "/v1/chat/completions"]
        self.assertEqual(len(requests), 1)
        headers = {name.lower(): value for name, value in requests[0]["headers"]}
        self.assertEqual(headers["authorization"], "Bearer " + AI_KEY)
        body = json.loads(requests[0]["body"])
        self.assertEqual(body["model"], "e2e-model")
        self.assertIn("goodbye from the road", json.dumps(body, ensure_ascii=False))

        # After a restart the key listener works in toggle mode: one tap starts, the next stops.
        nolu.stop()
        nolu = world.start_nolu()
        nolu.wait_for_output(KEYS_RECORDED)
        wait_until(lambda: nolu.find("button[data-tab='home']").text == world.dictionary("zh")["tab_home"], 10,
                   "the stored display language after the restart")
        target.focus()
        desktop.key(RIGHT_ALT, True)
        desktop.key(RIGHT_ALT, False)
        nolu.wait_for_output("[hotkey] ▶ 録音開始")
        pulse.play_speech("hello again")
        desktop.key(RIGHT_ALT, True)
        desktop.key(RIGHT_ALT, False)
        wait_until(lambda: len(target.pastes()) == 2, 60, "the toggle-mode paste")

    @scenario
    def test_selects_the_off_switch_and_the_idle_dot_are_drawn_in_the_palette_colours(self, world):
        world.start_desktop()
        world.start_keyring()
        world.write_settings(theme="dark")
        nolu = world.start_nolu()
        page = nolu.window("main")
        nolu.tab("settings")
        off = "input[data-testid='settings-auto-enter']"
        self.assertFalse(nolu.find(off).is_selected())
        for theme in ("dark", "light"):
            with self.subTest(theme=theme):
                nolu.choose("settings-theme", theme)
                wait_until(lambda: page.execute_script("return document.documentElement.dataset.theme") == theme, 10,
                           f"the {theme} theme")
                palette = PALETTES[theme]
                # Left of the select's text, inside its border: the toolkit's grey is not the palette's.
                select = nolu.find("select[data-testid='settings-theme']")
                page.execute_script("arguments[0].scrollIntoView({block: 'center'})", select)
                fill = colour_at(nolu, select, 5, select.size["height"] // 2)
                self.assertTrue(close_to(fill, palette["panel-2"]), f"the select is filled with {fill}")
                page.execute_script("arguments[0].closest('.field').scrollIntoView({block: 'center'})", nolu.find(off))
                world.keep(f"settings-switches-{theme}.png")
                track = nolu.find(off).find_element("xpath", "following-sibling::span")
                # The 1-pixel edge is snapped to the pixel grid: it lies within a row of the box's top.
                edge = colours_at(nolu, track, track.size["width"] // 2, [-1, 0, 1])
                self.assertTrue(any(close_to(colour, palette["muted"]) for colour in edge),
                                f"the off track's top rows are {edge}")
                dot = nolu.find(".titlebar .status .dot")
                middle = colour_at(nolu, dot, dot.size["width"] // 2, dot.size["height"] // 2)
                self.assertTrue(close_to(middle, palette["muted"]), f"the idle dot is {middle}")

    @scenario
    def test_a_failed_save_is_shown_in_view_of_the_switch_that_was_changed(self, world):
        world.start_desktop()
        world.start_keyring()
        world.write_settings(theme="dark")
        nolu = world.start_nolu()
        page = nolu.window("main")
        nolu.tab("settings")
        sound = "input[data-testid='settings-sound-feedback']"

        # A folder where settings.json should be: every save fails.
        (world.data / "settings.json").unlink()
        (world.data / "settings.json").mkdir()
        page.execute_script("arguments[0].closest('.field').scrollIntoView({block: 'center'})", nolu.find(sound))
        self.assertFalse(page.execute_script("return document.querySelector('.settings h3').getBoundingClientRect()"
                                             ".bottom > 0"), "the first heading is still in view")
        # The line shows for a moment only: it is read the moment it appears.
        failure = page.execute_async_script(SEEN_WHEN_IT_APPEARS, nolu.find(sound))
        self.assertEqual(failure["text"], world.dictionary("ja")["settings_save_failed"] + ": 設定の保存に失敗: Is a directory")
        world.keep("settings-save-failed.png")  # the line may be gone already under load
        self.assertTrue(failure["in_view"], f"the failure line is out of view: {failure}")
        wait_until(lambda: nolu.find(sound).is_selected(), 10, "the switch back at the stored value")
        self.assertTrue((world.data / "settings.json").is_dir())

    @scenario
    def test_the_key_goes_only_to_the_address_the_provider_list_shows(self, world):
        desktop = world.start_desktop()
        world.start_keyring()
        pulse = world.start_pulse()
        openai_reply = {"choices": [{"message": {"role": "assistant", "content": "CUSTOM"}}]}
        anthropic_reply = {"content": [{"type": "text", "text": AI_REPLY}]}
        json_type = [["Content-Type", "application/json"]]
        # Both forms answer at the custom address, so a request sent there still "works".
        custom = world.start_server("custom", [
            {"method": "POST", "path": "/v1/chat/completions", "headers": json_type, "body": json.dumps(openai_reply)},
            {"method": "POST", "path": "/v1/messages", "headers": json_type, "body": json.dumps({"content": [{"text": "CUSTOM"}]})},
        ])
        # Stands in for the providers' own addresses.
        provider = world.start_server("provider", [
            {"method": "POST", "path": "/v1/messages", "headers": json_type, "body": json.dumps(anthropic_reply)},
        ])
        world.env["NOLU_TEST_AI_PROVIDER_URL"] = provider.url("/v1")
        record = world.root / "engine-record"
        record.mkdir()
        install_stand_in_engine(world.data, "hello from the road", record)
        (world.data / "models").mkdir(parents=True)
        (world.data / "models" / "ggml-small.bin").write_bytes(b"model")
        nolu = world.start_nolu()
        nolu.wait_for_output(KEYS_RECORDED)
        page = nolu.window("main")
        ok = world.dictionary("ja")["settings_ai_test_ok"]
        result = "[data-testid='settings-ai-result']"

        def test_connection():
            nolu.find("[data-testid='settings-ai-test']").click()
            return wait_until(lambda: page.execute_script(
                "const p = document.querySelector(arguments[0]); return p && p.textContent", result), 30, "the test result")

        nolu.tab("settings")
        nolu.flip("input[data-testid='settings-ai-enabled']")
        nolu.choose("settings-ai-provider", "custom")
        nolu.type_into("#ai-key", AI_KEY)
        wait_until(lambda: world.settings()["ai"]["api_key"] == "keyring:v1", 10, "the key's marker in settings.json")

        # A connection error naming a long address wraps inside the page.
        long_url = f"http://127.0.0.1:{free_port()}/v1/" + "a" * 400
        nolu.type_into("#ai-base", long_url)
        wait_until(lambda: world.settings()["ai"]["base_url"] == long_url, 10, "the long base URL in settings.json")
        self.assertTrue(test_connection().startswith("AIに接続できません"))
        box = page.execute_script("""
            const p = document.querySelector(arguments[0]), panel = p.closest('.panel').getBoundingClientRect();
            const r = p.getBoundingClientRect();
            return {right: r.right, panel: panel.right, width: p.clientWidth, scroll: p.scrollWidth,
                    lines: r.height / parseFloat(getComputedStyle(p).lineHeight)};""", result)
        world.keep("settings-ai-long-error.png")
        self.assertLessEqual(box["right"], box["panel"], box)
        self.assertLessEqual(box["scroll"], box["width"], box)
        self.assertGreater(box["lines"], 1.5, box)

        nolu.type_into("#ai-base", custom.url("/v1"))
        wait_until(lambda: world.settings()["ai"]["base_url"] == custom.url("/v1"), 10, "the base URL in settings.json")
        self.assertEqual(test_connection(), f"{ok}: CUSTOM")
        self.assertEqual(len(custom.requests()), 1)

        # The switch clears the base URL with the same save, and the result of the other provider.
        nolu.choose("settings-ai-provider", "anthropic")
        wait_until(lambda: world.settings()["ai"]["provider"] == "anthropic", 10, "the provider in settings.json")
        self.assertEqual(world.settings()["ai"]["base_url"], "")
        self.assertEqual(page.find_elements(By.CSS_SELECTOR, "#ai-base"), [])
        self.assertEqual(page.find_elements(By.CSS_SELECTOR, result), [])
        self.assertEqual(test_connection(), f"{ok}: {AI_REPLY}")

        # After a restart a dictation goes there too.
        nolu.stop()
        nolu = world.start_nolu()
        nolu.wait_for_output(KEYS_RECORDED)
        target = world.start_target()
        dictate(desktop, pulse, nolu, "hello from the road")
        wait_until(lambda: target.pastes(), 60, "the paste")
        self.assertEqual(target.pastes(), [AI_REPLY])
        requests = provider.requests()
        self.assertEqual([r["path"] for r in requests], ["/v1/messages"] * 2)
        for request in requests:
            headers = {name.lower(): value for name, value in request["headers"]}
            self.assertEqual(headers["x-api-key"], AI_KEY)
        self.assertEqual(len(custom.requests()), 1, "the custom address was sent to after the switch")


if __name__ == "__main__":
    unittest.main()

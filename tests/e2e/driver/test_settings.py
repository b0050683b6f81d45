"""Settings changed in the window reach settings.json and the keyring and take effect; the display
language switches every screen; screenshots of Home and Settings in each language and theme."""
import json
import unittest

from harness import dictate, install_stand_in_engine, scenario, wait_until, RIGHT_ALT

SCREEN_TEXTS = {  # one text of each screen's own, by tab
    "home": "home_last",
    "settings": "settings_repl",
    "history": "history_export",
    "report": "report_what",
    "setup": "setup_engine",
}
AI_REPLY = "AIが整えた文です。"
AI_KEY = "sk-e2e-0123456789"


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
        nolu.wait_for_output("[hotkey] 監視開始")

        # Display language and theme: every screen follows; screenshots are kept.
        for language in ("ja", "en", "zh"):
            texts = world.dictionary(language)
            nolu.tab("settings")
            nolu.choose("settings-ui-language", language)
            wait_until(lambda: world.settings()["ui_language"] == language, 10, "ui_language in settings.json")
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
        nolu.wait_for_output("[hotkey] 監視開始")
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


if __name__ == "__main__":
    unittest.main()

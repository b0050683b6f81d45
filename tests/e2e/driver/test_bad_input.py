"""Bad input from the page side: the program answers every call and keeps working."""
import json
import unittest

from harness import needs, scenario


class BadInputFromThePage(unittest.TestCase):
    @needs("commands")
    @scenario
    def test_wrong_types_a_huge_argument_and_a_foreign_origin_are_refused(self, world):
        world.start_desktop()
        world.start_keyring()
        world.write_settings(language="en", ui_language="en")
        before = (world.data / "settings.json").read_text()
        nolu = world.start_nolu()

        cases = [
            ("history_delete", {"id": "seven"}, "コマンド history_delete の引数 id が不正です"),
            ("history_delete", {"id": 1.5}, "コマンド history_delete の引数 id が不正です"),
            ("history_list", {"query": "", "limit": "5"}, "コマンド history_list の引数 limit が不正です"),
            ("update_settings", {"settings": {"language": 5}}, None),
            ("update_settings", {"settings": None}, "コマンド update_settings の引数 settings が不正です"),
            ("download_model", {}, "コマンド download_model の引数 model が不正です"),
            ("open_url", {"url": "file:///etc/passwd"}, "開けないURLです: file:///etc/passwd"),
            ("Get_Settings", {}, "不明なコマンドです: Get_Settings"),
        ]
        for command, args, error in cases:
            with self.subTest(command=command, args=args):
                answer = nolu.invoke(command, args)
                self.assertIn("error", answer)
                self.assertIsInstance(answer["error"], str)
                if error:
                    self.assertEqual(answer["error"], error)
        self.assertEqual((world.data / "settings.json").read_text(), before, "a refused update wrote the file")

        # Messages that are not a call object are dropped; the next call is still answered.
        for raw in ("not json", "[1, 2]", '{"id": "x", "cmd": "get_settings"}'):
            nolu.window("main").execute_script("window.webkit.messageHandlers.nolu.postMessage(arguments[0])", raw)
        self.assertIn("error", nolu.invoke("", raw='{"id": $ID, "cmd": 42, "args": {}}'))

        # An argument of 8 MiB is answered like any other.
        huge = "あ" * (8 * 1024 * 1024 // 3)
        answer = nolu.invoke("history_list", {"query": huge})
        self.assertTrue("value" in answer or "error" in answer)
        answer = nolu.invoke("update_settings", {"settings": {"dictionary": huge, "ui_language": "en"}})
        self.assertEqual(answer, {"value": None})
        self.assertEqual(world.settings()["dictionary"], huge)

        # The page cannot leave the program's own origin, nor open another window.
        page = nolu.window("main")
        page.execute_script("window.location.href = 'https://example.invalid/'")
        page.execute_script("window.open('https://example.invalid/popup')")
        nolu.wait_for_output("ナビゲーションを拒否: https://example.invalid/")
        self.assertEqual(page.current_url, "nolu://localhost/index.html")
        self.assertEqual(len(page.window_handles), 2)

        # And it still works.
        settings = nolu.invoke("get_settings")["value"]
        self.assertEqual(settings["hotkey"], "AltRight")
        self.assertEqual(settings["dictionary"], huge)
        self.assertEqual(nolu.invoke("app_version"), {"value": "0.1.7"})
        self.assertTrue(nolu.running())


if __name__ == "__main__":
    unittest.main()

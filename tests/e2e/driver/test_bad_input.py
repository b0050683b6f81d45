"""Bad input from the page side: the program answers every call and keeps working."""
import unittest

from harness import scenario

HUGE = "あ" * (8 * 1024 * 1024 // 3)  # an argument of 8 MiB


class BadInputFromThePage(unittest.TestCase):
    @scenario
    def test_malformed_calls_a_huge_argument_and_a_foreign_origin_leave_the_shell_working(self, world):
        world.start_desktop()
        world.start_keyring()
        nolu = world.start_nolu()
        page = nolu.window("main")

        for command in ("Get_Settings", "get_settings ", ""):
            with self.subTest(command=command):
                self.assertEqual(nolu.invoke(command), {"error": "不明なコマンドです: " + command})
        self.assertEqual(nolu.invoke("plugin:nothing|here"), {"error": "許可されていないコマンドです: plugin:nothing|here"})
        self.assertEqual(nolu.invoke("plugin:process|exit", {"code": 3}),
                         {"error": "許可されていないコマンドです: plugin:process|exit"})
        # A shell command with arguments of the wrong type, or far too large.
        for args, key in (({"event": 42, "handler": "x"}, "event"), ({"event": HUGE, "handler": HUGE}, "handler")):
            with self.subTest(key=key):
                self.assertEqual(nolu.invoke("plugin:event|listen", args),
                                 {"error": f"コマンド plugin:event|listen の引数 {key} が不正です"})
        # Messages that are not a call object are dropped; the next call is still answered.
        for raw in ("not json", "[1, 2]", '{"id": "x", "cmd": "app_version"}', HUGE):
            page.execute_script("window.webkit.messageHandlers.nolu.postMessage(arguments[0])", raw)
        self.assertEqual(nolu.invoke("", raw='{"id": $ID, "cmd": 42, "args": {}}'), {"error": "コマンド名がありません"})
        self.assertEqual(nolu.invoke("", raw='{"id": $ID, "cmd": "plugin:event|listen", "args": [1]}'),
                         {"error": "コマンド plugin:event|listen の引数がオブジェクトではありません"})

        # The page cannot leave the program's own origin, nor open another window.
        page.execute_script("window.location.href = 'https://example.invalid/'")
        page.execute_script("window.open('https://example.invalid/popup')")
        nolu.wait_for_output("ナビゲーションを拒否: https://example.invalid/")
        self.assertEqual(page.current_url, "nolu://localhost/index.html")
        self.assertEqual(len(page.window_handles), 2)
        self.assertEqual(nolu.invoke("plugin:event|unlisten", {"event": "status", "eventId": 1}).keys(), {"value"})
        self.assertTrue(nolu.running())

    @scenario
    def test_commands_with_wrong_or_huge_arguments_answer_errors_and_the_program_keeps_working(self, world):
        world.start_desktop()
        world.start_keyring()
        world.write_settings(language="en", ui_language="en")
        before = (world.data / "settings.json").read_text()
        nolu = world.start_nolu()

        cases = [
            ("history_delete", {"id": "seven"}, "コマンド history_delete の引数 id が不正です"),
            ("history_delete", {"id": 1.5}, "コマンド history_delete の引数 id が不正です"),
            ("history_delete", {"id": 9223372036854775808}, "コマンド history_delete の引数 id が不正です"),
            ("history_list", {"query": "", "limit": "5"}, "コマンド history_list の引数 limit が不正です"),
            ("update_settings", {"settings": {"language": 5}}, None),
            ("update_settings", {"settings": None}, None),
            ("download_model", {}, "コマンド download_model の引数 model が不正です"),
            ("download_model", {"model": "../../etc/passwd"}, None),
            ("open_url", {"url": "file:///etc/passwd"}, "開けないURLです: file:///etc/passwd"),
            ("submit_report", {"report": [1, 2], "stamp": "x", "createdAt": "y"}, None),
        ]
        for command, args, error in cases:
            with self.subTest(command=command, args=args):
                answer = nolu.invoke(command, args)
                self.assertIsInstance(answer.get("error"), str, answer)
                if error:
                    self.assertEqual(answer["error"], error)
        self.assertEqual((world.data / "settings.json").read_text(), before, "a refused update wrote the file")
        self.assertFalse((world.data / "models").exists() and any((world.data / "models").iterdir()))

        # A search text of 8 MiB is searched like any other; no entry holds it.
        self.assertEqual(nolu.invoke("history_list", {"query": HUGE}), {"value": []})
        answer = nolu.invoke("update_settings", {"settings": {"dictionary": HUGE, "ui_language": "en"}})
        self.assertEqual(answer, {"value": None})
        self.assertEqual(nolu.window("main").find_element("css selector", "button[data-tab='home']").text, "Home")

        # And it still works.
        settings = nolu.invoke("get_settings")["value"]
        self.assertEqual(settings["hotkey"], "AltRight")
        self.assertEqual(settings["dictionary"], HUGE)
        self.assertEqual(nolu.invoke("app_version"), {"value": "0.1.7"})
        self.assertTrue(nolu.running())


if __name__ == "__main__":
    unittest.main()

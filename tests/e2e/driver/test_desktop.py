"""nolu on a desktop as users have it: a keyring that keeps a save waiting, and the page's own dialogs."""
import subprocess
import unittest

from harness import ESCAPE, KEYS_RECORDED, dictate, install_stand_in_engine, scenario, set_stand_in_transcript, wait_until

CONTROL_RIGHT = 105  # X key codes under Xvfb's default keymap
RETURN = 36
KEYRING_LIMIT_SECONDS = 45
NO_ANSWER = ("資格情報ストアに保存できないため平文で保存します: "
             f"secret-tool が {KEYRING_LIMIT_SECONDS} 秒以内に応答しません")


def start_dictating(world, transcript, **settings):
    desktop = world.start_desktop()
    world.start_keyring()
    pulse = world.start_pulse()
    record = world.root / "engine-record"
    record.mkdir()
    install_stand_in_engine(world.data, transcript, record)
    (world.data / "models").mkdir(parents=True)
    (world.data / "models" / "ggml-small.bin").write_bytes(b"model")
    world.write_settings(model="small", **settings)
    nolu = world.start_nolu()
    nolu.wait_for_output(KEYS_RECORDED)
    nolu.wait_for_listeners("main", "status", "settings-changed")
    wait_until(lambda: nolu.active_tab() == "home", 30, "the main page on its Home tab")
    return desktop, pulse, record, nolu


def dialogs_titled(world, title):
    """The dialog windows on the screen whose title is exactly `title`."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=world.tool_env(),
                           capture_output=True, text=True).stdout.split()
    return [window for window in found if "_NET_WM_WINDOW_TYPE_DIALOG" in subprocess.run(
        ["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=world.tool_env(), capture_output=True, text=True).stdout]


class OnTheDesktop(unittest.TestCase):
    @scenario
    def test_a_keyring_that_never_answers_keeps_no_hotkey_waiting_and_is_given_up(self, world):
        # A secret-tool whose store never ends, as a keyring whose prompt nobody answers.
        store_pid = world.root / "store.pid"
        (world.bin / "secret-tool").unlink(missing_ok=True)
        (world.bin / "secret-tool").write_text("#!/bin/sh\n"
                                               f"[ \"$1\" = store ] && echo $$ > '{store_pid}'\n"
                                               "exec /bin/sleep 600\n")
        (world.bin / "secret-tool").chmod(0o755)
        world.env["NOLU_TEST_KEYRING_TIME_LIMIT_MS"] = str(KEYRING_LIMIT_SECONDS * 1000)
        desktop, pulse, record, nolu = start_dictating(world, "ノーションで書く", personal_learning=True,
                                                       ai={"api_key": "sk-e2e-waiting"})
        dictate(desktop, pulse, nolu, "notion")
        wait_until(lambda: nolu.find(".last-text").text == "ノーションで書く", 60, "Home's last text")

        # A learned correction saves the settings, and the save waits for the keyring.
        set_stand_in_transcript(record, "ノーションを Notion に")
        desktop.key(CONTROL_RIGHT, True)
        wait_until(lambda: "[hotkey] ▶ 訂正モード録音開始" in nolu.output(), 20, "the correction's start")
        pulse.play_speech("notion")
        desktop.key(CONTROL_RIGHT, False)
        wait_until(lambda: store_pid.exists(), 60, "the keyring's store")

        # Meanwhile the hotkey records and the text arrives.
        set_stand_in_transcript(record, "while the keyring waits")
        dictate(desktop, pulse, nolu, "while the keyring waits")
        wait_until(lambda: nolu.find(".last-text").text == "while the keyring waits", 30, "Home's last text")
        self.assertNotIn(NO_ANSWER, nolu.output(), "the keyring was given up too early")

        # At the limit the keyring is given up: the rule is saved, the key in the file as it is, and the
        # status says so.
        wait_until(lambda: nolu.find(".mic").text == f"覚えました：ノーション → Notion（{NO_ANSWER}）",
                   KEYRING_LIMIT_SECONDS + 30, "Home's status")
        saved = world.settings()
        self.assertIn({"from": "ノーション", "to": "Notion", "enabled": True}, saved["replacements"])
        self.assertEqual(saved["ai"]["api_key"], "sk-e2e-waiting")
        pid = int(store_pid.read_text())
        wait_until(lambda: not _alive(pid), 20, "the stopped secret-tool")

    @scenario
    def test_the_delete_all_confirmation_carries_the_programs_title_and_its_answer(self, world):
        desktop, pulse, record, nolu = start_dictating(world, "kept unless confirmed", language="en")
        dictate(desktop, pulse, nolu, "kept")
        wait_until(lambda: nolu.find(".last-text").text == "kept unless confirmed", 60, "Home's last text")
        nolu.tab("history")
        nolu.find(".history-item")
        # Clicked from a timer: the page waits in confirm() until the dialog is answered.
        delete_all = "setTimeout(() => document.querySelector('.history-bar button.danger').click(), 0)"
        for key, rows in ((ESCAPE, 1), (RETURN, 0)):
            nolu.window("main").execute_script(delete_all)
            wait_until(lambda: len(dialogs_titled(world, "NOLU")) == 1, 20, "the confirmation titled NOLU")
            desktop.key(key, True)
            desktop.key(key, False)
            wait_until(lambda: dialogs_titled(world, "NOLU") == [], 20, "the confirmation closed")
            wait_until(lambda: len(nolu.window("main").find_elements("css selector", ".history-item")) == rows, 20,
                       f"{rows} history rows")
            self.assertEqual(len(nolu.invoke("history_list", {"query": ""})["value"]), rows)


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()

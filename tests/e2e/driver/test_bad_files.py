"""Bad entries in ~/.nolu and a full disk, met through the windows of the real binary."""
import contextlib
import ctypes
import errno
import json
import os
import unittest

import test_settings
from harness import KEYS_RECORDED, dictate, install_stand_in_engine, scenario, set_stand_in_transcript, wait_until

CONTROL_RIGHT = 105  # X key code under Xvfb's default keymap
SOUND = "input[data-testid='settings-sound-feedback']"
NO_SPACE = "設定の保存に失敗: No space left on device"

libc = ctypes.CDLL(None, use_errno=True)


def mount_small_disk(world, folder, size):
    """A tmpfs of `size` on `folder`, unmounted when the world closes (after nolu has ended)."""
    folder.mkdir(parents=True, exist_ok=True)
    if libc.mount(b"tmpfs", bytes(folder), b"tmpfs", 0, f"size={size},mode=0700".encode()) != 0:
        raise unittest.SkipTest(f"tmpfs cannot be mounted here: {os.strerror(ctypes.get_errno())}")

    def unmount():
        if libc.umount2(bytes(folder), 0) != 0:
            libc.umount2(bytes(folder), 2)  # MNT_DETACH, should a file still be open
    world.callback(unmount)


def fill(folder):
    """Writes a filler file until not one byte more fits."""
    with open(folder / ".filler", "ab", buffering=0) as filler:
        for chunk in (b"x" * 65536, b"x"):
            with contextlib.suppress(OSError):
                while True:
                    filler.write(chunk)
    probe = folder / ".probe"
    with open(probe, "wb", buffering=0) as f:
        try:
            f.write(b"x")
            raise AssertionError("the disk is not full")
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
    probe.unlink()


class BadFilesThroughTheWindows(unittest.TestCase):
    @scenario
    def test_a_settings_file_linked_from_a_dotfile_folder_is_read_and_saved_through_its_link(self, world):
        world.start_desktop()
        world.start_keyring()
        dotfiles = world.home / "dotfiles"
        dotfiles.mkdir()
        target = dotfiles / "nolu.json"
        target.write_text(json.dumps({"mode": "toggle", "language": "en"}))
        target.chmod(0o644)
        world.data.mkdir(parents=True)
        link = world.data / "settings.json"
        link.symlink_to("../dotfiles/nolu.json")  # as dotfile managers link, relative
        nolu = world.start_nolu()
        nolu.wait_for_output(f"[config] 設定を読み込み: {link}")
        nolu.tab("settings")
        for test_id, value in (("settings-mode", "toggle"), ("settings-language", "en")):
            wait_until(lambda: nolu.find(f"select[data-testid='{test_id}']").get_attribute("value") == value, 10,
                       f"{test_id} shown as {value}")
        nolu.flip(SOUND)
        wait_until(lambda: not json.loads(target.read_text()).get("sound_feedback", True), 20, "the target saved")
        self.assertEqual(os.readlink(link), "../dotfiles/nolu.json")
        saved = json.loads(target.read_text())
        self.assertEqual((saved["mode"], saved["language"]), ("toggle", "en"))
        self.assertEqual(target.stat().st_mode & 0o777, 0o600)
        self.assertEqual(sorted(p.name for p in dotfiles.iterdir()), ["nolu.json"])
        self.assertFalse((world.data / "settings.json.broken").exists())

    @scenario
    def test_on_a_full_disk_failures_are_shown_with_their_cause_and_leave_nothing_behind(self, world):
        desktop = world.start_desktop()
        world.start_keyring()
        pulse = world.start_pulse()
        mount_small_disk(world, world.data, 2 * 1024 * 1024)
        record = world.root / "engine-record"
        record.mkdir()
        install_stand_in_engine(world.data, "ノーションで書く", record)
        (world.data / "models").mkdir()
        (world.data / "models" / "ggml-small.bin").write_bytes(b"model")
        world.write_settings(model="small", personal_learning=True)
        stored = (world.data / "settings.json").read_bytes()
        nolu = world.start_nolu()
        nolu.wait_for_output(KEYS_RECORDED)
        nolu.wait_for_listeners("main", "status", "settings-changed")
        wait_until(lambda: nolu.active_tab() == "home", 30, "the main page on its Home tab")
        # One dictation while there is room, for the export to have a row.
        dictate(desktop, pulse, nolu, "notion")
        wait_until(lambda: nolu.find(".last-text").text == "ノーションで書く", 60, "Home's last text")
        nolu.tab("history")
        nolu.find(".history-item")
        nolu.tab("home")
        set_stand_in_transcript(record, "ノーションを Notion に")
        fill(world.data)

        # A correction whose rule could not be saved is not announced as learned.
        marker = nolu.count_output("[hotkey] ▶ 訂正モード録音開始")
        desktop.key(CONTROL_RIGHT, True)
        wait_until(lambda: nolu.count_output("[hotkey] ▶ 訂正モード録音開始") > marker, 20, "the correction's start")
        pulse.play_speech("notion")
        desktop.key(CONTROL_RIGHT, False)
        not_saved = f"ルールを保存できませんでした（ノーション → Notion）: {NO_SPACE}"
        wait_until(lambda: nolu.find(".mic").text == not_saved, 60, "Home's status")
        self.assertNotIn("覚えました", nolu.text())

        # A settings save shows its cause after the fixed phrase; the switch shows the stored value.
        nolu.tab("settings")
        failure = nolu.window("main").execute_async_script(test_settings.SEEN_WHEN_IT_APPEARS, nolu.find(SOUND))
        self.assertEqual(failure["text"], f"{world.dictionary('ja')['settings_save_failed']}: {NO_SPACE}")
        wait_until(lambda: nolu.find(SOUND).is_selected(), 10, "the switch back at the stored value")

        # A failed export leaves no file in exports.
        nolu.tab("history")
        nolu.find(".history-item")  # the button waits for the list
        nolu.find("[data-testid='history-export']").click()
        nolu.wait_for_text("CSVの書き出しに失敗: No space left on device")
        self.assertEqual(list((world.data / "exports").iterdir()), [])

        self.assertEqual((world.data / "settings.json").read_bytes(), stored)
        self.assertEqual([p.name for p in world.data.iterdir() if p.name.startswith(".settings.json.")], [])


if __name__ == "__main__":
    unittest.main()

"""Dictation through the hotkey into a target window, then Home, History, search and CSV export."""
import contextlib
import unittest
from pathlib import Path

from harness import KEYS_RECORDED, RIGHT_ALT, dictate, install_stand_in_engine, run, scenario, set_stand_in_transcript, wait_until


def start_dictating(world, transcript):
    """The desktop, keyring and microphone, the stand-in engine answering `transcript` with its
    record folder, and nolu with its HUD listening."""
    desktop = world.start_desktop()
    world.start_keyring()
    pulse = world.start_pulse()
    record = world.root / "engine-record"
    record.mkdir()
    install_stand_in_engine(world.data, transcript, record)
    (world.data / "models").mkdir(parents=True)
    (world.data / "models" / "ggml-small.bin").write_bytes(b"model")
    world.write_settings(model="small", language="en")
    nolu = world.start_nolu()
    nolu.wait_for_output(KEYS_RECORDED)
    nolu.wait_for_listeners("hud", "recording-changed", "status", "audio-level")
    return desktop, pulse, record, nolu


class DictationThroughTheWindows(unittest.TestCase):
    @scenario
    def test_dictated_text_lands_in_the_target_and_in_home_and_history(self, world):
        desktop, pulse, record, nolu = start_dictating(world, "hello from the road")
        wait_until(lambda: nolu.active_tab() == "home", 30, "the main page on its Home tab")
        target = world.start_target()

        # The HUD shows the level bars while recording and the status while the engine works.
        (record / "hold").touch()
        desktop.key(RIGHT_ALT, True)
        nolu.find(".hud svg.hud-canvas rect", label="hud")
        pulse.play_speech("hello from the road")
        desktop.key(RIGHT_ALT, False)
        # textContent: the HUD window may be unmapped on a desktop without compositing.
        wait_until(lambda: nolu.find(".hud .hud-label", label="hud").get_attribute("textContent") == "認識中…", 20,
                   "the HUD's status")
        # Each window's page gets the event on its own; the main page may show it a moment later.
        wait_until(lambda: nolu.find(".mic").text == "認識中…", 20, "Home's status pill")
        (record / "hold").unlink()
        wait_until(lambda: target.pastes(), 60, "the paste in the target window")
        self.assertEqual(target.pastes(), ["hello from the road"])
        self.assertGreater((record / "got.wav").stat().st_size, 44 + 16000)
        # Home shows it as the last text.
        wait_until(lambda: nolu.find(".last-text").text == "hello from the road", 20, "Home's last text")
        wait_until(lambda: not nolu.window("hud").find_elements("css selector", ".hud"), 20, "the HUD emptied")

        set_stand_in_transcript(record, "second words, \"quoted\"")
        target.focus()
        dictate(desktop, pulse, nolu, "second words")
        wait_until(lambda: len(target.pastes()) == 2, 60, "the second paste")
        self.assertEqual(target.pastes()[1], "second words, \"quoted\"")

        # History lists both, newest first, with the target's window class.
        nolu.tab("history")
        items = lambda: [e.text for e in nolu.window("main").find_elements("css selector", ".history-item .history-text")]
        wait_until(lambda: items() == ["second words, \"quoted\"", "hello from the road"], 20, "both history rows")
        chips = [e.text for e in nolu.window("main").find_elements("css selector", ".history-item .app-chip")]
        self.assertTrue(all(chip in ("NoluTarget", "nolu-target") for chip in chips) and len(chips) == 2, chips)

        # Search narrows the list; a text that matches nothing says so.
        nolu.type_into("input.search", "road")
        wait_until(lambda: items() == ["hello from the road"], 20, "the search result")
        nolu.type_into("input.search", "nowhere")
        nolu.wait_for_text(world.dictionary("ja")["history_no_match"])

        # The export writes the matching rows as CSV and names the file.
        nolu.type_into("input.search", "words")
        wait_until(lambda: items() == ["second words, \"quoted\""], 20, "the search result")
        nolu.find("[data-testid='history-export']").click()
        notice = wait_until(lambda: nolu.find("p.notice").text, 20, "the export notice")
        path = notice.split(": ", 1)[1]
        exports = list((world.data / "exports").glob("nolu-history-*.csv"))
        self.assertEqual([str(p) for p in exports], [path])
        csv = exports[0].read_bytes().decode("utf-8")
        lines = csv.split("\n")
        self.assertEqual(lines[0], "\ufeffdatetime,app,text")
        self.assertEqual(len(lines), 3, csv)
        self.assertTrue(lines[1].endswith(',"second words, ""quoted"""'), lines[1])
        self.assertEqual(lines[2], "")
        self.assertEqual(exports[0].stat().st_mode & 0o077, 0, "the export holds the user's texts")

    @scenario
    def test_a_recording_that_cannot_be_saved_is_shown_and_not_typed(self, world):
        desktop, pulse, record, nolu = start_dictating(world, "never typed")
        target = world.start_target()

        # nolu's temporary folder fills up while it runs: a small tmpfs over it, filled to the end.
        temporary = Path(world.env["TMPDIR"])
        run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", str(temporary)], env=world.tool_env())
        world.callback(run, ["umount", "-l", str(temporary)], env=world.tool_env())
        with open(temporary / "filler", "wb", buffering=0) as filler:
            with contextlib.suppress(OSError):
                while filler.write(b"\0" * 4096):
                    pass
            with contextlib.suppress(OSError):
                while filler.write(b"\0"):
                    pass

        dictate(desktop, pulse, nolu, "these words are lost")
        shown = "録音の保存に失敗: No space left on device"
        # textContent: the HUD window may be unmapped on a desktop without compositing.
        wait_until(lambda: nolu.find(".hud .hud-label", label="hud").get_attribute("textContent") == shown, 20,
                   "the HUD's status")
        wait_until(lambda: nolu.find(".mic").text == shown, 20, "Home's status pill")
        self.assertIn("[audio] WAV書き出し失敗: No space left on device", nolu.output())
        self.assertNotIn("（短すぎ/無音のためスキップ）", nolu.output())
        self.assertFalse((record / "args").exists(), "the engine must not run")
        self.assertEqual(target.pastes(), [])


if __name__ == "__main__":
    unittest.main()

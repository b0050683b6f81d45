"""The sound server stopped and started again under nolu with its cue tones on: while it is gone and
after it is back the HUD draws, Home shows the statuses and a tab click is answered; the first press
after its return records, and its start cue sounds again."""
import cmath
import math
import signal
import struct
import unittest
from pathlib import Path

from harness import (KEYS_RECORDED, RIGHT_ALT, Background, install_stand_in_engine, scenario, set_stand_in_transcript,
                     wait_until)

LOST = "[audio] 入力デバイスとの接続が切れました（再接続を試みます）"
BACK = "[audio] 入力デバイスに再接続しました"
STARTED = "[hotkey] ▶ 録音開始"
DISCARDED = "[hotkey] ⏹ 録音停止（マイクに接続できないため破棄）"
NO_CAPTURE = "マイクに接続できないため録音できません（入力デバイスを確認してください）"
RATE = 48000
# The recording pill with its bars and glow: hundreds of colours; the desktop behind an empty view, one.
DRAWN_COLOURS = 20


def amplitude_at(samples, frequency):
    """The amplitude of `frequency` in a stretch of samples (on the 16-bit scale)."""
    step = cmath.exp(-2j * math.pi * frequency / RATE)
    turn, total = 1, 0
    for sample in samples:
        total += sample * turn
        turn *= step
    return 2 * abs(total) / len(samples)


def start_cue_amplitude(raw, first):
    """The loudest 660 Hz (the start cue's first tone) in 30 ms stretches over 0.6 s from sample `first`."""
    data = raw.read_bytes()
    samples = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
    stretch = RATE * 3 // 100
    ends = range(first, min(first + RATE * 6 // 10, len(samples) - stretch), stretch)
    return max((amplitude_at(samples[at:at + stretch], 660) for at in ends), default=0)


# Keeps every "status" event the main page is sent from now on.
RECORD_STATUSES = """
    window.__statuses = [];
    const previous = window.__nolu_receive;
    const keep = (message) => {
        if (message && message.kind === 'event' && message.event === 'status') window.__statuses.push(message.payload);
    };
    window.__nolu_receive = (text) => {
        try {
            const message = JSON.parse(text);
            if (message && message.kind === 'batch' && Array.isArray(message.messages)) message.messages.forEach(keep);
            else keep(message);
        } catch (error) {}
        previous(text);
    };
"""


def web_audio_threads(pid):
    """Threads of nolu's web processes that belong to a sound output."""
    found = []
    for child in Path("/proc").glob("[0-9]*"):
        try:
            if int((child / "stat").read_text().split(") ", 1)[1].split()[1]) != pid:
                continue
            if not (child / "comm").read_text().startswith("WebKitWebProces"):
                continue  # the cue player waiting for the next cue holds an output of its own
            for task in (child / "task").iterdir():
                name = (task / "comm").read_text().strip()
                if name.startswith(("threaded-ml", "webaudio")):
                    found.append(name)
        except (OSError, ValueError, IndexError):
            continue
    return found


class SoundServerRestart(unittest.TestCase):
    @scenario
    def test_the_windows_answer_through_an_outage_and_the_cues_come_back(self, world):
        desktop = world.start_desktop()
        world.start_keyring()
        pulse = world.start_pulse()
        record = world.root / "engine-record"
        record.mkdir()
        install_stand_in_engine(world.data, "after the return", record)
        (world.data / "models").mkdir(parents=True)
        (world.data / "models" / "ggml-small.bin").write_bytes(b"model")
        world.write_settings(model="small", language="en")  # cue tones on, as by default
        nolu = world.start_nolu()
        nolu.wait_for_output(KEYS_RECORDED)
        nolu.wait_for_listeners("hud", "recording-changed", "status", "audio-level")
        wait_until(lambda: nolu.active_tab() == "home", 30, "the main page on its Home tab")
        target = world.start_target()

        def press():
            starts = nolu.count_output(STARTED)
            desktop.key(RIGHT_ALT, True)
            wait_until(lambda: nolu.count_output(STARTED) > starts, 30, "the recording's start")

        def hud_draws():
            def colours():
                area = desktop.geometry("NOLU HUD")
                return desktop.colours(*area) if area else 0
            wait_until(lambda: colours() >= DRAWN_COLOURS, 20, "the HUD's pill on screen")

        def tabs_answer():
            nolu.tab("settings")
            nolu.tab("home")

        idle = world.dictionary("ja")["home_idle"]
        home = lambda: nolu.find(".mic").text
        for number, (how, stop) in enumerate((("killed", signal.SIGKILL), ("stopped cleanly", signal.SIGTERM))):
            with self.subTest(how):
                losses = nolu.count_output(LOST)
                pulse.end(stop)
                wait_until(lambda: nolu.count_output(LOST) > losses, 30, "the stream's loss")
                tabs_answer()

                # A press while the server is gone: the HUD draws, and at the release Home says
                # why nothing was heard.
                discards = nolu.count_output(DISCARDED)
                press()
                hud_draws()
                desktop.key(RIGHT_ALT, False)
                wait_until(lambda: nolu.count_output(DISCARDED) > discards, 30, "the stop without a microphone")
                wait_until(lambda: home() == NO_CAPTURE, 20, "Home's status without a microphone")
                tabs_answer()

                # The first press after the server's return records (no status says the microphone
                # is missing), its start cue sounds, and its text is typed.
                backs = nolu.count_output(BACK)
                pulse.start()
                raw = world.root / f"monitor-{number}.raw"
                parec = Background(["parec", "-d", pulse.SINK + ".monitor", "--raw", "--format=s16le",
                                    f"--rate={RATE}", "--channels=1", "--latency-msec=20", str(raw)],
                                   world.root / f"parec-{number}.log", env=pulse.env)
                try:
                    wait_until(lambda: raw.exists() and raw.stat().st_size > RATE // 10, 20, "parec's first samples")
                    nolu.window("main").execute_script(RECORD_STATUSES)
                    target.focus()
                    first = raw.stat().st_size // 2
                    press()
                    hud_draws()
                    # The cue sounds before the speech, whose tones could pass for it.
                    wait_until(lambda: start_cue_amplitude(raw, first) > 500, 10, "the start cue after the server's return")
                    pulse.play_speech("after the return")
                    desktop.key(RIGHT_ALT, False)
                finally:
                    parec.stop()
                wait_until(lambda: len(target.pastes()) == number + 1, 60, "the paste after the return")
                self.assertEqual(target.pastes()[number], "after the return")
                wait_until(lambda: home() == idle, 20, "Home's status back to idle")
                statuses = nolu.window("main").execute_script("return window.__statuses")
                self.assertNotIn(NO_CAPTURE, statuses)
                self.assertIn("認識中…", statuses)
                self.assertEqual(nolu.count_output(BACK), backs + 1)
                tabs_answer()
                set_stand_in_transcript(record, "after the return")

        # No page holds a sound output of its own.
        self.assertEqual(web_audio_threads(nolu.pid), [])


if __name__ == "__main__":
    unittest.main()

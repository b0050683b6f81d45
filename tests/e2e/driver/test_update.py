"""An update found by the update box, refused when another key signed it, then installed over
the program's own file, and the program restarts into the new version."""
import base64
import contextlib
import json
import os
import platform
import shutil
import signal
import subprocess
import unittest

from harness import BINARY_DIR, scenario, wait_until


def end_process(pid):
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


class MinisignKey:
    """A key pair made by the real minisign for this test (no password)."""

    def __init__(self, folder):
        folder.mkdir()
        self.folder = folder
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(folder / "key.pub"), "-s", str(folder / "key.sec")],
                       check=True, capture_output=True)

    def public_key(self):
        return base64.b64encode((self.folder / "key.pub").read_bytes()).decode()

    def sign(self, path, comment):
        signature = self.folder / "last.minisig"
        subprocess.run(["minisign", "-S", "-s", str(self.folder / "key.sec"), "-m", str(path), "-x", str(signature),
                        "-t", comment], check=True, capture_output=True)
        return base64.b64encode(signature.read_bytes()).decode()


class UpdateThroughTheUpdateBox(unittest.TestCase):
    @scenario
    def test_a_signed_update_is_installed_and_the_program_restarts_into_it(self, world):
        world.start_desktop()
        world.start_keyring()
        # The program runs from a copy of its own, which the update replaces.
        app = world.root / "app"
        app.mkdir()
        program = app / "nolu"
        shutil.copy(BINARY_DIR / "nolu", program)
        before = program.read_bytes()
        # The new version notes its arguments and process, then runs the real program in its place.
        marker = world.root / "new-version"
        package = world.root / "nolu-0.2.0"
        package.write_text(f"#!/bin/sh\necho \"0.2.0 $# $$\" > '{marker}'\nexec '{BINARY_DIR / 'nolu'}' \"$@\"\n")
        key = MinisignKey(world.root / "key")
        other = MinisignKey(world.root / "other-key")
        server = world.start_server("updates")
        arch = platform.machine()

        def serve(signature):
            server.set_routes([
                {"method": "GET", "path": f"/api/update/linux/{arch}/0.1.7", "status": 200,
                 "body": json.dumps({"version": "0.2.0", "url": server.url("/nolu-0.2.0"), "signature": signature})},
                {"method": "GET", "path": "/nolu-0.2.0", "body_file": package},
            ])

        world.env.update(NOLU_TEST_UPDATE_ENDPOINT=server.url("/api/update/{{target}}/{{arch}}/{{current_version}}"),
                         NOLU_TEST_UPDATE_PUBKEY=key.public_key())
        nolu = world.start_nolu(program=program)
        ja = world.dictionary("ja")
        old_pid = nolu.pid

        # Signed by another key: the box says so, nothing is installed, the program runs on.
        serve(other.sign(package, f"nolu 0.2.0 linux {arch}"))
        nolu.tab("home")
        nolu.find("[data-testid='update-check']").click()
        nolu.button(f"{ja['update_install']} (v0.2.0)").click()
        refusal = wait_until(lambda: nolu.find(".update-box p.error").text, 30, "the refused signature")
        self.assertIn("署名", refusal)
        self.assertEqual(program.read_bytes(), before)
        self.assertTrue(nolu.running())

        # Signed by the program's key: installed, and the new version starts in the old one's place.
        serve(key.sign(package, f"nolu 0.2.0 linux {arch}"))
        nolu.tab("settings")
        nolu.tab("home")  # the box starts afresh with a new check
        nolu.find("[data-testid='update-check']").click()
        nolu.button(f"{ja['update_install']} (v0.2.0)").click()
        wait_until(lambda: not nolu.running(), 60, "the old program's end")
        self.assertEqual(program.read_bytes(), package.read_bytes())
        note = wait_until(lambda: marker.exists() and marker.read_text(), 30, "the new version's start")
        version, count, pid = note.split()
        self.assertEqual(version, "0.2.0")
        new_pid = int(pid)
        self.assertNotEqual(new_pid, old_pid)
        world.callback(end_process, new_pid)
        args = open(f"/proc/{new_pid}/cmdline", "rb").read().split(b"\0")[1:-1]
        self.assertNotIn(b"--autostart", args)
        self.assertEqual(int(count), len(args))
        # The restarted program is up: its key listener starts again.
        wait_until(lambda: nolu.count_output("[hotkey] 監視開始") == 2, 30, "the restarted program's start")


if __name__ == "__main__":
    unittest.main()

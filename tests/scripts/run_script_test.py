"""scripts/run.sh: the engine is built and installed only when the data folder has none, and nolu
starts only when there is one."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("NOLU_SOURCE_DIR", Path(__file__).resolve().parents[2]))
ENGINE_MESSAGE = "[run] no recognition engine in"


def stand_in(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


class RunScript(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="nolu-run-sh-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def run_script(self, engine_files=(), build_status=0, userprofile=None):
        """run.sh in a fresh tree and home; returns (status, stderr, engine build args, nolu args)."""
        root = Path(tempfile.mkdtemp(dir=self.root))
        tree, home, log = root / "tree", root / "home", root / "log"
        log.mkdir()
        (tree / "scripts").mkdir(parents=True)
        shutil.copy(SOURCE_DIR / "scripts" / "run.sh", tree / "scripts" / "run.sh")
        stand_in(tree / "scripts" / "build-engine.sh", f'echo "$@" > "{log}/engine"\nexit {build_status}\n')
        stand_in(root / "bin" / "cmake", f'echo "$@" >> "{log}/cmake"\n')
        stand_in(root / "build" / "nolu", f'echo "$@" > "{log}/nolu"\n')
        data = (Path(userprofile) if userprofile else home) / ".nolu"
        for name in engine_files:
            (data / name).parent.mkdir(parents=True, exist_ok=True)
            if name.endswith("/"):
                (data / name).mkdir()
            else:
                (data / name).write_text("")
        env = {"PATH": f"{root / 'bin'}:/usr/bin:/bin", "HOME": str(home), "NOLU_BUILD": str(root / "build")}
        if userprofile:
            env["USERPROFILE"] = userprofile
        done = subprocess.run(["bash", str(tree / "scripts" / "run.sh"), "--autostart"], env=env,
                              capture_output=True, text=True, timeout=30)
        read = lambda name: (log / name).read_text().split() if (log / name).exists() else None
        self.assertEqual(len((log / "cmake").read_text().splitlines()), 2, "nolu is configured and built first")
        self.assertEqual(f"[run] running as root" in done.stderr, os.getuid() == 0, done.stderr)
        return done.returncode, done.stderr, read("engine"), read("nolu")

    def test_the_engine_is_built_only_when_nolu_would_find_none(self):
        cases = [
            ("no data folder", (), True),
            ("an empty bin", ("bin/",), True),
            ("a folder where the engine would be", ("bin/whisper-cli/",), True),
            ("two folders down", ("bin/a/b/whisper-cli",), True),
            ("bin/whisper-cli", ("bin/whisper-cli",), False),
            ("one folder down in bin", ("bin/whisper-v1.9.1/whisper-cli",), False),
            ("bin-cuda/main", ("bin-cuda/main",), False),
            ("one folder down in bin-cuda", ("bin-cuda/x/main.exe",), False),
        ]
        for name, files, builds in cases:
            with self.subTest(name):
                status, err, engine, nolu = self.run_script(files)
                self.assertEqual(status, 0, err)
                self.assertEqual(engine, ["--install"] if builds else None)
                self.assertEqual(ENGINE_MESSAGE in err, builds, err)
                self.assertEqual(nolu, ["--autostart"])

    def test_the_data_folder_follows_userprofile_before_home(self):
        profile = self.root / "profile"
        status, err, engine, nolu = self.run_script(userprofile=str(profile))
        self.assertEqual((status, engine, nolu), (0, ["--install"], ["--autostart"]), err)
        self.assertIn(f"{ENGINE_MESSAGE} {profile}/.nolu", err)
        status, err, engine, _ = self.run_script(("bin/whisper-cli",), userprofile=str(profile))
        self.assertEqual((status, engine), (0, None), err)

    def test_a_failed_engine_build_stops_before_nolu(self):
        status, err, engine, nolu = self.run_script(build_status=3)
        self.assertEqual((status, engine, nolu), (1, ["--install"], None), err)
        self.assertIn("[run] the engine could not be built", err)


if __name__ == "__main__":
    unittest.main()

"""scripts/build-engine.sh --install: the engine lands in ~/.nolu/bin and the data folder is
owner-only, whatever the umask. The build tools are stand-ins; the packing and checking are real."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("NOLU_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def stand_in(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


class BuildEngineInstall(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="nolu-build-engine-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def install(self, home):
        """--install with a cache that already holds the source and a built whisper-cli."""
        root = Path(tempfile.mkdtemp(dir=self.root))
        cache = root / "cache"
        (cache / "whisper.cpp-1.9.1").mkdir(parents=True)
        (cache / "whisper.cpp-1.9.1" / "CMakeLists.txt").write_text("")
        stand_in(cache / "build-1.9.1" / "bin" / "whisper-cli", 'echo "usage: whisper-cli [options]"\n')
        for tool in ("cmake", "ldd", "npm"):
            stand_in(root / "bin" / tool, "exit 0\n")
        env = {"PATH": f"{root / 'bin'}:/usr/bin:/bin", "HOME": str(home), "NOLU_ENGINE_CACHE": str(cache)}
        done = subprocess.run(["bash", "-c", 'umask 022 && exec bash "$0" --install', str(SOURCE_DIR / "scripts" / "build-engine.sh")],
                              env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_data_folder_is_owner_only_and_holds_the_engine(self):
        cases = [("no data folder yet", None), ("a folder open to others", 0o755), ("an owner-only folder", 0o700)]
        for name, mode in cases:
            with self.subTest(name):
                home = Path(tempfile.mkdtemp(dir=self.root)) / "home"
                home.mkdir()
                if mode is not None:
                    (home / ".nolu").mkdir()
                    (home / ".nolu").chmod(mode)
                self.install(home)
                self.assertEqual(stat.S_IMODE((home / ".nolu").stat().st_mode), 0o700)
                self.assertTrue(os.access(home / ".nolu" / "bin" / "whisper-cli", os.X_OK))

    def test_missing_folders_above_the_data_folder_are_made_with_the_umask(self):
        home = Path(tempfile.mkdtemp(dir=self.root)) / "a" / "home"
        self.install(home)
        self.assertEqual(stat.S_IMODE(home.stat().st_mode), 0o755)
        self.assertEqual(stat.S_IMODE((home / ".nolu").stat().st_mode), 0o700)


if __name__ == "__main__":
    unittest.main()

"""The tiny model generator against the real engine: whisper-cli loads it and says the phrase."""
import os
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from harness import ENGINE_ARCHIVE, SOURCE_DIR, SYSTEM_PYTHON, needs_engine


class TinyModelWithTheRealEngine(unittest.TestCase):
    @needs_engine
    def test_the_engine_prints_the_chosen_phrase(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            engine_dir = folder / "engine"
            with zipfile.ZipFile(ENGINE_ARCHIVE) as archive:
                for info in archive.infolist():
                    path = archive.extract(info, engine_dir)
                    os.chmod(path, (info.external_attr >> 16) & 0o755)
            wav = folder / "speech.wav"
            subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", str(wav), "synth", "2", "sine", "440"],
                           check=True)
            for phrase in ("hello from the tiny model", "こんにちは 世界"):
                with self.subTest(phrase=phrase):
                    model = folder / "ggml-tiny.bin"
                    subprocess.run([SYSTEM_PYTHON, str(SOURCE_DIR / "tests" / "support" / "tiny_model.py"), str(model),
                                    "--phrase", phrase], check=True)
                    self.assertLess(model.stat().st_size, 8 * 1024 * 1024)
                    done = subprocess.run(["./whisper-cli", "-m", str(model), "-f", str(wav), "-l", "ja", "-nt", "-np"],
                                          cwd=engine_dir, env={"LD_LIBRARY_PATH": str(engine_dir)},
                                          capture_output=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                    self.assertEqual(done.stdout.decode(), "\n " + phrase)


if __name__ == "__main__":
    unittest.main()

"""A first start with nothing installed: the Models tab, the real engine and the tiny model
downloaded from loopback servers with progress, then Home, and a dictation by the real engine."""
import hashlib
import re
import subprocess
import unittest

from harness import (BINARY_DIR, ENGINE_ARCHIVE, SOURCE_DIR, SYSTEM_PYTHON, dictate, needs_engine, scenario,
                     wait_until)

MODEL_HOST = "http://models.nolu.test"
PHRASE = "hello from the tiny model"
# Records every text the progress box shows, so a quick download still leaves its steps behind.
# The servers pace their chunks so that a loaded machine, which hands the page several progress
# events in one go, still shows some steps between the first and the last.
WATCH_PROGRESS = """
    window.__progress = [];
    new MutationObserver(() => {
        const label = document.querySelector('.progress-box .progress-label');
        const text = label ? label.textContent : null;
        if (text && window.__progress[window.__progress.length - 1] !== text) window.__progress.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
"""


def built_constant(name):
    header = BINARY_DIR / "generated" / "nolu" / "download_constants.h"
    found = re.search(rf'#define {name} "([^"]*)"', header.read_text()) if header.exists() else None
    return found.group(1) if found else None


def percents(texts, label):
    return [int(m.group(1)) for t in texts if (m := re.match(rf"{re.escape(label)} — (\d+)%", t))]


class FirstStart(unittest.TestCase):
    @needs_engine
    @scenario
    def test_models_tab_installs_the_engine_and_a_model_then_dictation_runs_the_real_engine(self, world):
        archive_sha = hashlib.sha256(ENGINE_ARCHIVE.read_bytes()).hexdigest()
        if built_constant("NOLU_CONFIG_ENGINE_SHA256") != archive_sha or \
                built_constant("NOLU_CONFIG_MODEL_REPOSITORY_URL") != MODEL_HOST:
            self.skipTest("this build does not trust the test engine archive or the test model host "
                          f"(configure with -DNOLU_ENGINE_SHA256={archive_sha} -DNOLU_MODEL_REPOSITORY_URL={MODEL_HOST},"
                          " as scripts/test.sh does)")
        model = world.root / "ggml-base.bin"
        subprocess.run([SYSTEM_PYTHON, str(SOURCE_DIR / "tests" / "support" / "tiny_model.py"), str(model),
                        "--phrase", PHRASE], check=True)

        desktop = world.start_desktop()
        world.start_keyring()
        pulse = world.start_pulse()
        maker = world.start_server("maker", [{
            "method": "GET", "path": "/downloads/engine/whisper-v1.9.1-linux-x64.zip",
            "headers": [["Content-Type", "application/zip"]],
            "body_file": ENGINE_ARCHIVE, "chunk_size": 128 * 1024, "chunk_delay": 0.1,
        }])
        # The model repository is reached through a proxy on loopback under its test host name.
        models = world.start_server("models", [{
            "method": "GET", "path": f"{MODEL_HOST}/resolve/main/ggml-base.bin",
            "headers": [["Content-Type", "application/octet-stream"]],
            "body_file": model, "chunk_size": 128 * 1024, "chunk_delay": 0.1,
        }])
        world.env.update(NOLU_API_BASE=maker.url(), http_proxy=models.url(), no_proxy="127.0.0.1,localhost")

        nolu = world.start_nolu()
        wait_until(lambda: nolu.active_tab() == "setup", 20, "the Models tab at start")
        ja = world.dictionary("ja")
        nolu.window("main").execute_script(WATCH_PROGRESS)

        nolu.button(ja["setup_get_cpu"]).click()
        nolu.wait_for_text(ja["setup_engine_cpu_ready"], timeout=60)
        seen = percents(nolu.window("main").execute_script("return window.__progress"), "認識エンジン")
        self.assertGreaterEqual(len(set(seen)), 3, seen)
        self.assertEqual(seen, sorted(seen))
        self.assertTrue((world.data / "bin" / "whisper-cli").exists())
        self.assertEqual(nolu.active_tab(), "setup", "the model is still missing")

        nolu.window("main").execute_script(WATCH_PROGRESS)
        nolu.find("[data-testid='model-base'] button").click()
        wait_until(lambda: nolu.active_tab() == "home", 60, "the hand-over to Home")
        seen = percents(nolu.window("main").execute_script("return window.__progress"), "base")
        self.assertGreaterEqual(len(set(seen)), 3, seen)
        self.assertEqual((world.data / "models" / "ggml-base.bin").read_bytes(), model.read_bytes())
        self.assertEqual(world.settings()["model"], "base")

        target = world.start_target()
        dictate(desktop, pulse, nolu, "hello")
        wait_until(lambda: target.pastes(), 90, "the real engine's text in the target window")
        self.assertEqual(target.pastes(), [PHRASE])
        wait_until(lambda: nolu.find(".last-text").text == PHRASE, 20, "Home's last text")


if __name__ == "__main__":
    unittest.main()

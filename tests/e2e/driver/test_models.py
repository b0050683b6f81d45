"""The Models tab in the real window: a download's progress and error show beside the button that
was pressed, and an engine or a model put in place from outside is noticed when the window gains
the focus again, without leaving the tab."""
import json
import os
import subprocess
import unittest

from harness import Background, install_stand_in_engine, run, scenario, wait_until

ENGINE_PATH = "/downloads/engine/whisper-v1.9.1-linux-x64.zip"
# Where an element stands: inside the window and not covered or clipped away (the point at its
# middle hits it).
SEEN = """
    window.__seen = (element) => {
        if (!element) return null;
        const r = element.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {top: r.top, bottom: r.bottom, height: window.innerHeight,
                in_view: r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight
                         && r.left >= 0 && r.right <= window.innerWidth && element.contains(hit)};
    };
"""
# Clicks the button, then answers where it and the first progress box of `place` stand the
# moment the box appears.
CLICK_AND_SEE_PROGRESS = SEEN + """
    const [button, place, done] = arguments;
    new MutationObserver((_, observer) => {
        const box = place.querySelector('.setup-feedback .progress-box');
        if (!box) return;
        observer.disconnect();
        done({box: window.__seen(box), button: window.__seen(button)});
    }).observe(document.body, {childList: true, subtree: true, characterData: true});
    button.click();
"""


def activate(desktop, *search):
    """Gives the window that `xdotool search` finds the focus, as a click on it would."""
    env = dict(os.environ, DISPLAY=desktop.display)
    found = wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", *search], env=env,
                                              capture_output=True, text=True).stdout.split(), 20, f"window {search}")
    windows = [int(word) for word in found]
    run(["xdotool", "windowactivate", "--sync", str(windows[-1])], env=env)
    wait_until(lambda: desktop.active_window() in windows, 10, f"the focus on window {search}")


def start_terminal(world):
    """An xterm beside nolu: the window the user goes to and comes back from."""
    terminal = Background(["xterm", "-name", "nolu-terminal"], world.root / "xterm.log",
                          env=dict(os.environ, DISPLAY=world.desktop.display))
    world.callback(terminal.stop)


class ModelsScreen(unittest.TestCase):
    @scenario
    def test_progress_and_errors_show_beside_the_button_that_was_pressed(self, world):
        world.start_desktop()
        world.start_keyring()
        # Not an engine archive: it downloads with progress, then fails its check.
        body = world.root / "not-an-engine.zip"
        body.write_bytes(os.urandom(3 << 20))
        maker = world.start_server("maker", [{
            "method": "GET", "path": ENGINE_PATH, "headers": [["Content-Type", "application/zip"]],
            "body_file": body, "chunk_size": 64 * 1024, "chunk_delay": 0.05,
        }])
        models = world.start_server("models")  # every model answers 404
        world.env.update(NOLU_API_BASE=maker.url(), http_proxy=models.url(), no_proxy="127.0.0.1,localhost")
        nolu = world.start_nolu()
        wait_until(lambda: nolu.active_tab() == "setup", 20, "the Models tab at start")
        page = nolu.window("main")
        page.execute_script(SEEN)
        seen = lambda element: page.execute_script("return window.__seen(arguments[0])", element)

        engine = nolu.find("[data-testid='setup-engine']")
        button = nolu.find("[data-testid='setup-engine'] button.primary")
        at_start = page.execute_async_script(CLICK_AND_SEE_PROGRESS, button, engine)
        self.assertTrue(at_start["box"]["in_view"] and at_start["button"]["in_view"], at_start)
        error = nolu.find("[data-testid='setup-engine'] .setup-feedback .error", timeout=60)
        self.assertTrue(error.text)
        world.keep("engine-error.png")
        for name, element in (("error", error), ("button", button)):
            self.assertTrue(seen(element)["in_view"], f"the {name} is out of view: {seen(element)}")
        self.assertEqual(len(page.find_elements("css selector", ".progress-box")), 1)

        # The last model's button, scrolled to the window's foot the way a user brings it up.
        row = page.find_elements("css selector", ".model-list li:has(button)")[-1]
        button = row.find_element("css selector", "button")
        page.execute_script("arguments[0].scrollIntoView({block: 'end'})", button)
        button.click()
        error = wait_until(lambda: row.find_elements("css selector", ".setup-feedback .error"), 30,
                           "the model's error in its row")[0]
        world.keep("model-error.png")
        self.assertTrue(error.text)
        self.assertEqual(len(page.find_elements("css selector", ".error")), 1, "the engine's error is replaced")
        for name, element in (("error", error), ("button", button)):
            self.assertTrue(seen(element)["in_view"], f"the {name} is out of view: {seen(element)}")

    @scenario
    def test_a_sign_in_page_is_not_taken_for_a_model(self, world):
        world.start_desktop()
        world.start_keyring()
        world.write_settings(model="small")
        # A captive portal answers every address with its sign-in page.
        portal = world.start_server("portal", [{
            "headers": [["Content-Type", "text/html"]], "body": "<html><body>Sign in to the Wi-Fi</body></html>\n",
        }])
        world.env.update(http_proxy=portal.url(), no_proxy="127.0.0.1,localhost")
        nolu = world.start_nolu()
        wait_until(lambda: nolu.active_tab() == "setup", 20, "the Models tab at start")

        row = nolu.find("[data-testid='model-base']")
        row.find_element("css selector", "button").click()
        error = wait_until(lambda: row.find_elements("css selector", ".setup-feedback .error"), 30,
                           "the refusal in the model's row")[0]
        world.keep("not-a-model.png")
        self.assertTrue(error.text.startswith("ダウンロードしたファイルはモデルではありません: "), error.text)
        self.assertTrue(row.find_elements("css selector", "button"), "the model is still offered for download")
        self.assertFalse(row.find_elements("css selector", ".tag"), "the model is not shown as installed")
        self.assertFalse((world.data / "models" / "ggml-base.bin").exists())
        self.assertEqual(json.loads((world.data / "settings.json").read_text())["model"], "small")

    @scenario
    def test_an_engine_and_a_model_put_in_place_are_noticed_when_the_window_gains_the_focus(self, world):
        desktop = world.start_desktop()
        world.start_keyring()
        world.write_settings(model="base")
        nolu = world.start_nolu()
        wait_until(lambda: nolu.active_tab() == "setup", 20, "the Models tab at start")
        badge = lambda step: nolu.find(f"[data-testid='setup-{step}'] .badge").text
        self.assertEqual((badge("engine"), badge("model")), ("1", "2"))

        # The user goes to a terminal, copies a model in and comes back.
        start_terminal(world)
        activate(desktop, "--classname", "^nolu-terminal$")
        (world.data / "models").mkdir(parents=True, exist_ok=True)
        (world.data / "models" / "ggml-base.bin").write_bytes(b"model")
        activate(desktop, "--name", "^NOLU$")
        wait_until(lambda: badge("model") == "✓", 20, "the model noticed")
        self.assertEqual(nolu.find("[data-testid='model-base'] .tag").text, world.dictionary("ja")["setup_installed"])
        self.assertEqual((nolu.active_tab(), badge("engine")), ("setup", "1"))

        # Then installs an engine: with both in place the tab hands over to Home.
        activate(desktop, "--classname", "^nolu-terminal$")
        record = world.root / "record"
        record.mkdir()
        install_stand_in_engine(world.data, "unused", record)
        activate(desktop, "--name", "^NOLU$")
        wait_until(lambda: nolu.active_tab() == "home", 20, "the hand-over to Home")


if __name__ == "__main__":
    unittest.main()

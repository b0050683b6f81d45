"""What an end-to-end scenario starts and stops around the real nolu binary.

Every part is started by the scenario and stopped again when it ends: Xvfb with openbox, a
private session bus with an unlocked gnome-keyring, a PulseAudio null sink as the microphone,
loopback HTTP servers, the X11 target window, a stand-in whisper-cli, and nolu itself, started
by WebKitGTK's own WebDriver (WebKitWebDriver) so that the scenario drives the real windows.

A failing scenario leaves screenshots of both windows, nolu's output and the driver's log in
NOLU_BINARY_DIR/e2e-artifacts/<scenario>.
"""
import base64
import contextlib
import ctypes
import functools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import unittest
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

SOURCE_DIR = Path(os.environ.get("NOLU_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BINARY_DIR = Path(os.environ.get("NOLU_BINARY_DIR", SOURCE_DIR / "build-test"))
ARTIFACTS_DIR = BINARY_DIR / "e2e-artifacts"
SYSTEM_PYTHON = "/usr/bin/python3"
WEBDRIVER = shutil.which("WebKitWebDriver", path="/usr/bin:/usr/local/bin") or "/usr/bin/WebKitWebDriver"
KEYRING_PASSWORD = "nolu-e2e-password"
# The programs nolu may run; its PATH holds these and nothing else.
NOLU_TOOLS = ("xdotool", "xprop", "which", "secret-tool", "aplay")

# LeakSanitizer checks nolu when it ends; a report ends it with this code.
LEAK_OPTIONS = f"suppressions={SOURCE_DIR / 'tests' / 'lsan.supp'}:print_suppressions=0:exitcode=23"
# Time for nolu to end its loop and check its heap at SIGTERM, on a loaded machine.
STOP_GRACE = 30

# What nolu prints once the X server records keys for it (the listener's start line comes
# before that: a key pressed in between is lost).
KEYS_RECORDED = "[hotkey] キーの記録を開始しました"

# X key codes under Xvfb's default keymap.
RIGHT_ALT = 108
ESCAPE = 9


class Timeout(AssertionError):
    pass


# A 1-pixel box whose all-but-transparent colour flips every 50 ms (alpha 1/255 and 2/255: less
# would round to transparent, a change that paints nothing): a paint that shows nothing.
PAINT_PROBE_START = """
const done = arguments[0];
let probe = document.getElementById("e2e-paint-probe");
if (!probe) {
  probe = document.createElement("div");
  probe.id = "e2e-paint-probe";
  probe.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none";
  document.body.appendChild(probe);
}
let on = false;
clearInterval(window.e2ePaintProbe);
window.e2ePaintProbe = setInterval(() => {
  on = !on;
  probe.style.backgroundColor = on ? "rgba(0, 0, 0, 0.004)" : "rgba(0, 0, 0, 0.008)";
}, 50);
requestAnimationFrame(() => requestAnimationFrame(() => done()));
"""
PAINT_PROBE_STOP = """
clearInterval(window.e2ePaintProbe);
document.getElementById("e2e-paint-probe")?.remove();
"""


def wait_until(condition, timeout=20.0, what="the condition", interval=0.05):
    """Polls `condition` until it returns something true; returns that value."""
    end = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except WebDriverException as error:  # a page that is being replaced answers errors
            last_error = error
        if time.monotonic() > end:
            raise Timeout(f"timed out after {timeout:.0f} s waiting for {what}"
                          + (f" (last error: {last_error.msg})" if last_error else ""))
        time.sleep(interval)


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Background:
    """A child program in its own process group, its output in a log file; stop() ends the group."""

    def __init__(self, argv, log, env=None, stdin=subprocess.DEVNULL, pass_fds=()):
        self.log = Path(log)
        with open(self.log, "ab") as out:
            self.process = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.STDOUT, env=env,
                                            start_new_session=True, pass_fds=pass_fds)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.running():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                pass
        # Whatever the group still holds (children of the program) goes too.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(5)


def run(argv, env=None, **kwargs):
    return subprocess.run(argv, env=env, check=True, capture_output=True, **kwargs)


# ---- X server ------------------------------------------------------------------------------

class Desktop:
    """Xvfb on a display it picks itself, with openbox managing it."""

    def __init__(self, stack, folder, width=1280, height=800):
        read_end, write_end = os.pipe()
        self.xvfb = Background(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                                "-nolisten", "tcp", "-noreset", "+extension", "XTEST"],
                               folder / "xvfb.log", pass_fds=(write_end,))
        stack.callback(self.xvfb.stop)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                byte = pipe.read(1)
                if not byte:
                    break
                number += byte
        if not number.strip():
            raise RuntimeError("Xvfb did not start: " + (folder / "xvfb.log").read_text(errors="replace"))
        self.display = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=self.display)
        self.wm = Background(["openbox", "--sm-disable"], folder / "openbox.log", env=env)
        stack.callback(self.wm.stop)
        wait_until(lambda: b"window id" in subprocess.run(
            ["xprop", "-display", self.display, "-root", "_NET_SUPPORTING_WM_CHECK"],
            capture_output=True).stdout, 60, "openbox")
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    def key(self, code, down):
        """One raw key event through XTest, as a keyboard would send it."""
        display = self.x11.XOpenDisplay(self.display.encode())
        if not display:
            raise RuntimeError("cannot open " + self.display)
        try:
            self.xtst.XTestFakeKeyEvent(display, code, 1 if down else 0, 0)
            self.x11.XSync(display, 0)
        finally:
            self.x11.XCloseDisplay(display)

    def colours(self, x, y, width, height):
        """How many colours the screen shows in the area (the root's pixels: what is on screen)."""
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        display = self.x11.XOpenDisplay(self.display.encode())
        if not display:
            raise RuntimeError("cannot open " + self.display)
        try:
            z_pixmap, all_planes = 2, 0xFFFFFFFF
            image = self.x11.XGetImage(display, self.x11.XDefaultRootWindow(display), x, y, width, height,
                                       all_planes, z_pixmap)
            if not image:
                return 0
            try:
                return len({self.x11.XGetPixel(image, i, j) for j in range(height) for i in range(width)})
            finally:
                self.x11.XDestroyImage(image)
        finally:
            self.x11.XCloseDisplay(display)

    def geometry(self, title):
        """The client area (x, y, width, height) of the window titled exactly `title`, or None."""
        env = dict(os.environ, DISPLAY=self.display)
        found = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"], env=env,
                               capture_output=True, text=True).stdout.split()
        if not found:
            return None
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]], env=env,
                               capture_output=True, text=True).stdout
        fields = dict(line.split("=", 1) for line in shell.split())
        return tuple(int(fields[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def active_window(self):
        out = subprocess.run(["xprop", "-display", self.display, "-root", "_NET_ACTIVE_WINDOW"],
                             capture_output=True, text=True).stdout
        at = out.rfind("0x")
        return int(out[at:].split()[0], 16) if at >= 0 else 0


class TargetWindow:
    """The tests' own X11 window (nolu_target_window): it logs each paste with the clipboard text."""

    def __init__(self, stack, folder, desktop):
        self.log = folder / "target.log"
        self.log.write_text("")
        program = BINARY_DIR / "tests" / "support" / "nolu_target_window"
        env = dict(os.environ, DISPLAY=desktop.display)
        self.service = Background([str(program), "--log", str(self.log), "--instance", "nolu-target",
                                   "--class", "NoluTarget"], folder / "target.stderr", env=env)
        stack.callback(self.service.stop)
        self.window = int(wait_until(lambda: next((line[7:] for line in self.lines() if line.startswith("window ")), None),
                                     10, "the target window"))
        self.desktop = desktop
        self.focus()

    def focus(self):
        run(["xdotool", "windowactivate", "--sync", str(self.window)], env=dict(os.environ, DISPLAY=self.desktop.display))
        wait_until(lambda: self.desktop.active_window() == self.window, 10, "the target window's focus")

    def lines(self):
        # Whole lines only: a long paste line reaches the file in pieces, its end maybe not yet.
        return self.log.read_text(errors="replace").split("\n")[:-1]

    def pastes(self):
        """The texts pasted into the window, oldest first."""
        texts = []
        for line in self.lines():
            if line.startswith("paste "):
                rest = line[6:].partition(" ")[2]
                texts.append(rest.replace("\\n", "\n").replace("\\\\", "\\"))
        return texts


# ---- Session bus, keyring, sound -----------------------------------------------------------

class Keyring:
    """A private session bus with gnome-keyring's secret service, its login keyring unlocked."""

    def __init__(self, stack, folder, env):
        socket_path = folder / "bus"
        self.address = "unix:path=" + str(socket_path)
        self.bus = Background(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.address],
                              folder / "dbus.log", env=env)
        stack.callback(self.bus.stop)
        wait_until(socket_path.exists, 10, "the session bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.env = env
        keyring_env = {k: v for k, v in env.items() if k != "DISPLAY"}
        read_end, write_end = os.pipe()
        self.daemon = Background(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                 folder / "keyring.log", env=keyring_env, stdin=read_end)
        stack.callback(self.daemon.stop)
        os.close(read_end)
        os.write(write_end, KEYRING_PASSWORD.encode())
        os.close(write_end)
        wait_until(lambda: b"true" in subprocess.run(
            ["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply=literal", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
            env=env, capture_output=True).stdout, 20, "the secret service")

    def lookup(self, *attributes):
        done = subprocess.run(["secret-tool", "lookup", *attributes], env=self.env, capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else None


class Pulse:
    """A PulseAudio daemon whose null sink's monitor is the default source, reached by ALSA's default."""
    SINK = "nolu_mic"

    def __init__(self, stack, folder, env):
        home = Path(env["HOME"])
        (home / ".config" / "pulse").mkdir(parents=True, exist_ok=True)
        (home / ".config" / "pulse" / "client.conf").write_text("autospawn = no\n")
        (home / ".asoundrc").write_text("pcm.!default {\n  type pulse\n}\nctl.!default {\n  type pulse\n}\n")
        script = folder / "daemon.pa"
        script.write_text("load-module module-native-protocol-unix\n"
                          f"load-module module-null-sink sink_name={self.SINK}\n"
                          f"set-default-sink {self.SINK}\nset-default-source {self.SINK}.monitor\n")
        env["PULSE_SERVER"] = "unix:" + str(Path(env["XDG_RUNTIME_DIR"]) / "pulse" / "native")
        self.env = env
        self.folder = folder
        self.argv = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", str(script)]
        self.daemon = None
        stack.callback(lambda: self.daemon and self.daemon.stop())
        self.start()

    def start(self):
        """Starts the daemon (again); returns once it answers."""
        self.daemon = Background(self.argv, self.folder / "pulseaudio.log", env=self.env)
        wait_until(lambda: subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0,
                   15, "pulseaudio")

    def end(self, sig=signal.SIGKILL):
        """Ends the daemon with `sig` (SIGKILL: as by a crash; SIGTERM: a clean stop) and reaps it."""
        self.daemon.process.send_signal(sig)
        self.daemon.process.wait(15)

    def play_speech(self, text):
        wav = self.folder / "speech.wav"
        run(["espeak-ng", "-w", str(wav), text], env=self.env)
        run(["paplay", "--device=" + self.SINK, str(wav)], env=self.env)


# ---- Loopback HTTP server ------------------------------------------------------------------

class HttpServer:
    """tests/support/http_server.py on 127.0.0.1: scripted routes, every request recorded."""

    def __init__(self, stack, folder, name, routes=()):
        self.folder = folder / name
        self.folder.mkdir()
        self.set_routes(routes)
        port_file = self.folder / "port"
        self.service = Background([SYSTEM_PYTHON, str(SOURCE_DIR / "tests" / "support" / "http_server.py"),
                                   "--port-file", str(port_file), "--routes", str(self.folder / "routes.json"),
                                   "--log", str(self.folder / "requests.jsonl")], self.folder / "server.log")
        stack.callback(self.service.stop)
        self.port = int(wait_until(lambda: port_file.exists() and port_file.read_text(), 10, "the HTTP server"))

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def set_routes(self, routes):
        """Each route: method, path, status, headers, and body (bytes or text) or body_file."""
        out = []
        for route in routes:
            route = dict(route)
            body = route.pop("body", b"")
            if isinstance(body, str):
                body = body.encode()
            route["body_b64"] = base64.b64encode(body).decode()
            if "body_file" in route:
                route["body_file"] = str(route["body_file"])
            out.append(route)
        partial = self.folder / "routes.json.part"
        partial.write_text(json.dumps(out))
        os.replace(partial, self.folder / "routes.json")

    def requests(self):
        log = self.folder / "requests.jsonl"
        if not log.exists():
            return []
        records = [json.loads(line) for line in log.read_text().splitlines() if line.strip()]
        for record in records:
            record["body"] = base64.b64decode(record.pop("body_b64"))
        return records


# ---- Stand-in engine -----------------------------------------------------------------------

def install_stand_in_engine(data_dir, transcript, record_dir):
    """A whisper-cli that keeps the WAV it was given and prints `transcript`; while the file
    "hold" exists in `record_dir` it waits before it answers. nolu's PATH has no coreutils."""
    bin_dir = data_dir / "bin"
    bin_dir.mkdir(parents=True, exist_ok=True)
    engine = bin_dir / "whisper-cli"
    engine.write_text("#!/bin/sh\n"
                      f"record='{record_dir}'\n"
                      "printf '%s\\n' \"$@\" > \"$record/args\"\n"
                      "previous=''\n"
                      "for arg in \"$@\"; do\n"
                      "  if [ \"$previous\" = '-f' ]; then /bin/cp -- \"$arg\" \"$record/got.wav\"; fi\n"
                      "  previous=\"$arg\"\n"
                      "done\n"
                      "while [ -e \"$record/hold\" ]; do /bin/sleep 0.05; done\n"
                      f"/bin/cat '{record_dir}/transcript'\n")
    engine.chmod(0o755)
    set_stand_in_transcript(record_dir, transcript)


def set_stand_in_transcript(record_dir, transcript):
    Path(record_dir, "transcript").write_text(transcript + "\n")


# ---- nolu through the driver ---------------------------------------------------------------

class Nolu:
    """nolu started by WebKitWebDriver with "--automation"; `driver` is the selenium session."""

    def __init__(self, stack, folder, env, args=(), program=None):
        self.folder = folder
        self.env = env
        self.out = folder / "nolu.out"
        self.err = folder / "nolu.err"
        self.pid_file = folder / "nolu.pid"
        self.stopped = False
        for path in (self.out, self.err):
            path.write_text("")
        # The driver starts this wrapper, which keeps nolu's output apart from the driver's.
        wrapper = folder / "nolu-wrapper"
        wrapper.write_text("#!/bin/sh\n"
                           f"echo $$ > '{self.pid_file}'\n"
                           f"exec '{program or BINARY_DIR / 'nolu'}' \"$@\" >> '{self.out}' 2>> '{self.err}'\n")
        wrapper.chmod(0o755)
        port = free_port()
        self.service = Background([WEBDRIVER, f"--port={port}", "--host=127.0.0.1"], folder / "webdriver.log", env=env)
        stack.callback(self.stop)
        wait_until(lambda: port_open(port), 10, "WebKitWebDriver")
        options = Options()
        options.binary_location = str(wrapper)
        options.add_argument("--automation")
        for arg in args:
            options.add_argument(arg)
        options.set_capability("browserName", "com.nolu.app")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        self.driver.set_script_timeout(30)
        self.pid = int(self.pid_file.read_text())
        self.handles = {}
        wait_until(self._find_windows, 60, "nolu's two windows")

    def _find_windows(self):
        handles = self.driver.window_handles
        for handle in handles:
            self.driver.switch_to.window(handle)
            self.handles["hud" if self.driver.current_url.endswith("#hud") else "main"] = handle
        return len(self.handles) == 2

    def window(self, label):
        """Switches the session to window "main" or "hud"."""
        self.driver.switch_to.window(self.handles[label])
        return self.driver

    def running(self):
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            return False
        with contextlib.suppress(OSError):
            return Path(f"/proc/{self.pid}/stat").read_text().split()[2] != "Z"
        return False

    def output(self):
        return self.out.read_text(errors="replace") + self.err.read_text(errors="replace")

    def wait_for_output(self, text, timeout=30):
        wait_until(lambda: text in self.output(), timeout, repr(text) + " in nolu's output")

    def wait_for_listeners(self, label, *events):
        """Until the page of window `label` listens to each event: one sent before is not seen."""
        for event in events:
            self.wait_for_output(f"[shell] {label} がイベント {event} を待ち受けます", 60)

    # ---- the page ----

    def count_output(self, text):
        return self.output().count(text)

    def text(self, label="main"):
        # textContent: innerText would show the letters as styled (upper-cased headings).
        return self.window(label).execute_script("return document.body ? document.body.textContent : ''")

    def wait_for_text(self, text, label="main", timeout=20):
        wait_until(lambda: text in self.text(label), timeout, f"{text!r} in window {label}")

    def find(self, css, label="main", timeout=20):
        driver = self.window(label)
        return wait_until(lambda: driver.find_element(By.CSS_SELECTOR, css), timeout, css)

    def button(self, caption, label="main", timeout=20):
        """The first button whose text is `caption`."""
        driver = self.window(label)
        xpath = f"//button[normalize-space(.)={json.dumps(caption, ensure_ascii=False)}]"
        return wait_until(lambda: driver.find_element(By.XPATH, xpath), timeout, f"the button {caption!r}")

    def invoke(self, command, args=None, label="main", raw=None):
        """Calls a command through the page's own bridge; returns {"value": …} or {"error": …}.

        With `raw`, that text is posted as the message itself (any JSON text or none)."""
        script = """
            const [command, args, raw, done] = arguments;
            const id = 900000 + Math.floor(Math.random() * 100000);
            const previous = window.__nolu_receive;
            window.__nolu_receive = (message) => {
                const parsed = JSON.parse(message);
                if (parsed.kind === 'answer' && parsed.id === id) {
                    window.__nolu_receive = previous;
                    done('error' in parsed ? { error: parsed.error } : { value: parsed.value });
                    return;
                }
                previous(message);
            };
            const text = raw === null ? JSON.stringify({ id, cmd: command, args }) : raw.replace('$ID', String(id));
            window.webkit.messageHandlers.nolu.postMessage(text);
        """
        return self.window(label).execute_async_script(script, command, args if args is not None else {}, raw)

    def tab(self, tab_id):
        """Opens a tab of the main window by clicking its button; waits until it is the active one."""
        self.find(f"button[data-tab='{tab_id}']").click()
        wait_until(lambda: self.active_tab() == tab_id, 10, f"tab {tab_id}")

    def active_tab(self):
        return self.window("main").execute_script(
            "const b = document.querySelector('nav.tabs button.active'); return b ? b.dataset.tab : null")

    def choose(self, test_id, value):
        """Picks `value` in the select box with that data-testid, as a user's pick fires it."""
        element = self.find(f"select[data-testid='{test_id}']")
        self.window("main").execute_script("""
            const [select, value] = arguments;
            select.focus();
            const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
            setter.call(select, value);
            select.dispatchEvent(new Event('change', { bubbles: true }));
        """, element, value)
        wait_until(lambda: self.find(f"select[data-testid='{test_id}']").get_attribute("value") == value, 10,
                   f"{test_id} = {value}")

    def flip(self, css):
        """Clicks the switch around the checkbox `css`, as a user does; waits until it flipped."""
        box = self.find(css)
        before = box.is_selected()
        box.find_element(By.XPATH, "..").click()
        wait_until(lambda: self.find(css).is_selected() != before, 10, f"{css} flipped")

    def type_into(self, css, text):
        """Types into a text field, then leaves it (the settings screen saves on leaving)."""
        element = self.find(css)
        element.click()
        element.clear()
        element.send_keys(text)
        self.window("main").execute_script("arguments[0].blur()", element)

    def screenshot(self, path, label="main"):
        Path(path).write_bytes(self.screenshot_png(label))

    def screenshot_png(self, label="main"):
        """The window's pixels as PNG, once the page has drawn its last change.

        WebKit's driver answers with the page's next paint, and a page with nothing left to draw
        paints no more (no GL compositing: no frame without damage), so an unseen probe changes
        until the shot is taken."""
        page = self.window(label)
        page.execute_async_script(PAINT_PROBE_START)
        try:
            return page.get_screenshot_as_png()
        finally:
            page.execute_script(PAINT_PROBE_STOP)

    # ---- the end ----

    def save_artifacts(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        for label in ("main", "hud"):
            with contextlib.suppress(Exception):
                self.screenshot(folder / f"{label}.png", label)
        for path in (self.out, self.err, self.folder / "webdriver.log"):
            if path.exists():
                shutil.copy(path, folder / path.name)

    def stop(self):
        """Ends nolu with SIGTERM, which the test build takes as "quit", then the driver; fails
        when nolu reported leaks or did not end. The driver would end nolu with SIGKILL, before
        LeakSanitizer's check, so nolu goes first."""
        if self.stopped:
            return
        self.stopped = True
        pid = getattr(self, "pid", None)
        ended = True
        if pid and self.running():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
            try:
                wait_until(lambda: not self.running(), STOP_GRACE, "nolu's end")
            except Timeout:
                ended = False
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(Exception):
            self.driver.quit()
        self.service.stop()
        errors = self.err.read_text(errors="replace") if self.err.exists() else ""
        if "LeakSanitizer" in errors:
            raise AssertionError("nolu leaked memory:\n" + errors)
        if not ended:
            raise AssertionError(f"nolu did not end within {STOP_GRACE} s of SIGTERM\n" + errors)


def dictate(desktop, pulse, nolu, speech="hello"):
    """Holds right Alt through XTest while `speech` plays into the microphone, then lets go."""
    marker = nolu.output().count("[hotkey] ▶ 録音開始")
    desktop.key(RIGHT_ALT, True)
    wait_until(lambda: nolu.output().count("[hotkey] ▶ 録音開始") > marker, 20, "the recording's start")
    pulse.play_speech(speech)
    desktop.key(RIGHT_ALT, False)


def dictionary(language):
    """The web interface's message dictionary of `language` ("ja", "en", "zh"), read from its source."""
    text = (SOURCE_DIR / "web" / "src" / "i18n" / f"{language}.ts").read_text()
    entries = {}
    for match in re.finditer(r'^\s*(\w+):\s*\n?\s*"((?:[^"\\]|\\.)*)"', text, re.M):
        entries[match.group(1)] = json.loads('"' + match.group(2) + '"')
    return entries


# ---- One scenario's world ------------------------------------------------------------------

class World(contextlib.ExitStack):
    """The folders, environment and services of one scenario; closing it stops them all."""

    def __init__(self, name):
        super().__init__()
        self.name = name
        self.root = Path(tempfile.mkdtemp(prefix="nolu-e2e-"))  # short: socket paths live in it
        self.callback(shutil.rmtree, self.root, ignore_errors=True)
        self.home = self.root / "home"
        self.data = self.home / ".nolu"
        runtime = self.root / "runtime"
        # nolu's own temporary folder: its recording must not meet another scenario's in /tmp.
        temporary = self.root / "tmp"
        for folder in (self.home / ".config", self.home / ".cache", self.home / ".local" / "share", runtime, temporary):
            folder.mkdir(parents=True)
        runtime.chmod(0o700)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        for tool in NOLU_TOOLS:
            found = shutil.which(tool, path="/usr/bin:/bin")
            if found:
                (self.bin / tool).symlink_to(found)
        self.env = {
            "HOME": str(self.home),
            "PATH": str(self.bin),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_RUNTIME_DIR": str(runtime),
            "TMPDIR": str(temporary),
            "XDG_SESSION_TYPE": "x11",
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "ASAN_OPTIONS": "detect_leaks=1",
            "LSAN_OPTIONS": LEAK_OPTIONS,
            "UBSAN_OPTIONS": "print_stacktrace=1",
        }
        self.artifacts = ARTIFACTS_DIR / name
        shutil.rmtree(self.artifacts, ignore_errors=True)
        self.nolu = None
        self.desktop = None

    def tool_env(self):
        """The scenario's environment with the system's PATH, for the test's own tools."""
        return dict(self.env, PATH="/usr/bin:/bin")

    def start_desktop(self):
        self.desktop = Desktop(self, self.root)
        self.env["DISPLAY"] = self.desktop.display
        os.environ["DISPLAY"] = self.desktop.display
        return self.desktop

    def start_keyring(self):
        self.keyring = Keyring(self, self.root, self.tool_env())
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.keyring.address
        return self.keyring

    def start_pulse(self):
        pulse_env = self.tool_env()
        self.pulse = Pulse(self, self.root, pulse_env)
        self.env["PULSE_SERVER"] = pulse_env["PULSE_SERVER"]
        return self.pulse

    def start_server(self, name, routes=()):
        return HttpServer(self, self.root, name, routes)

    def start_target(self):
        return TargetWindow(self, self.root, self.desktop)

    def start_nolu(self, args=(), program=None):
        """nolu through the driver; `program` names another copy of the binary to start."""
        self.nolu = Nolu(self, self.root, dict(self.env), args, program)
        return self.nolu

    def write_settings(self, **fields):
        self.data.mkdir(parents=True, exist_ok=True)
        path = self.data / "settings.json"
        path.write_text(json.dumps(fields, ensure_ascii=False, indent=2))

    def dictionary(self, language):
        return dictionary(language)

    def settings(self):
        return json.loads((self.data / "settings.json").read_text())

    def keep(self, name, label="main"):
        """Keeps a screenshot of a window among the artefacts, whatever the outcome."""
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.nolu.screenshot(self.artifacts / name, label)
        return self.artifacts / name

    def fail(self):
        self.artifacts.mkdir(parents=True, exist_ok=True)
        (self.artifacts / "failure.txt").write_text(traceback.format_exc())
        if self.nolu:
            self.nolu.save_artifacts(self.artifacts)
            # The end of nolu's output, for a run whose artefacts are gone with its machine.
            with contextlib.suppress(OSError):
                sys.stderr.write("--- nolu's last output lines ---\n")
                sys.stderr.write("\n".join(self.nolu.output().splitlines()[-40:]) + "\n")
        for log in [*self.root.rglob("*.log"), *self.root.rglob("*.jsonl")]:
            with contextlib.suppress(OSError):
                shutil.copy(log, self.artifacts / "-".join(log.relative_to(self.root).parts))


def scenario(method):
    """Runs a test method inside a fresh World passed as its argument; artefacts on failure."""
    @functools.wraps(method)
    def wrapper(self):
        with World(f"{type(self).__name__}.{method.__name__}") as world:
            try:
                method(self, world)
            except BaseException:
                world.fail()
                raise
    return wrapper


# The real engine's archive, built by scripts/build-engine.sh (scripts/test.sh puts it here);
# scenarios that need it are skipped without it.
ENGINE_ARCHIVE = BINARY_DIR / "engine" / "whisper-v1.9.1-linux-x64.zip"


def needs_engine(method):
    return unittest.skipUnless(ENGINE_ARCHIVE.exists(), f"no engine archive at {ENGINE_ARCHIVE} "
                               "(scripts/build-engine.sh --out BUILD/engine makes it)")(method)

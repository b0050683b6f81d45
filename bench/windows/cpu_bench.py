"""What the windows cost: CPU while a recording runs, at rest and over a few short dictations,
memory after start, and whether the start cues play whole and at once, the first one included. The real nolu binary on Xvfb
(1920 × 1080) with openbox, a private session bus and keyring, and a PulseAudio null sink as the
microphone (speech plays into it while recording), in four arrangements: window "main" open or hidden
(--autostart), each with and without a compositing manager (xcompmgr), where the HUD's
transparent window stays mapped.

CPU is the ticks of nolu and every process below it (/proc/PID/stat fields 14 and 15), and of
those that have ended and were reaped by one of them (fields 16 and 17 of the one that reaped them):
the cue players and the engine live for a fraction of a second. The processes nolu and those below
it start during each measurement are counted from the kernel's process events (the proc connector,
which needs CAP_NET_ADMIN; without it they are not counted).

    cpu_bench.py NOLU_BINARY [SECONDS=20]
"""
import array
import contextlib
import ctypes
import errno
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e" / "driver"))
from harness import RIGHT_ALT, Background, Desktop, Keyring, Pulse, install_stand_in_engine, wait_until  # noqa: E402

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
CUE_RATE = 48000
LATER_CUES = 4
# "cue": the first start cue's 660 Hz energy within this factor of the later ones' median;
# "cue_whole": every start cue's at least this share of the whole tone's; "onset" and
# "first_onset": ms from the key press to the cue's first sound, the later ones' median and the
# first since start.
GOALS = {"recording": 10.0, "rest": 0.5, "pss": 250.0, "cue": 2.0, "cue_whole": 0.5, "onset": 120.0,
         "first_onset": 250.0}


def stat_fields(pid):
    text = Path(f"/proc/{pid}/stat").read_text()
    return text[text.rindex(")") + 2:].split()  # fields from 3 (state) on


def tree(root):
    """nolu and every process below it."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            with contextlib.suppress(OSError, ValueError, IndexError):
                children.setdefault(int(stat_fields(entry.name)[1]), []).append(int(entry.name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def ticks(root):
    """CPU ticks per process of the tree: its own (utime + stime, fields 14 and 15) and those of
    the children it has reaped (cutime + cstime, fields 16 and 17), which hold their own reaped
    children's. A process of the tree that ends moves its ticks to the one that reaps it, so the
    sum over the tree grows by what the tree used, the processes started and ended in between
    included."""
    used = {}
    for pid in tree(root):
        with contextlib.suppress(OSError, IndexError):
            fields = stat_fields(pid)
            used[pid] = sum(int(field) for field in fields[11:15])
    return used


def names(root):
    found = {}
    for pid in tree(root):
        with contextlib.suppress(OSError):
            found[pid] = Path(f"/proc/{pid}/comm").read_text().strip()
    return found


def thread_ticks(root):
    used = {}
    for pid in tree(root):
        with contextlib.suppress(OSError, IndexError):
            process = Path(f"/proc/{pid}/comm").read_text().strip()
            fields = stat_fields(pid)
            used[f"{process}/(ended children) {pid}"] = int(fields[13]) + int(fields[14])
            for task in Path(f"/proc/{pid}/task").iterdir():
                with contextlib.suppress(OSError, IndexError):
                    thread = (task / "comm").read_text().strip()
                    text = (task / "stat").read_text()
                    fields = text[text.rindex(")") + 2:].split()
                    used[f"{process}/{thread} {task.name}"] = int(fields[11]) + int(fields[12])
    return used


def percent_over(root, seconds, during=None, starts=None):
    """Percent of one core used by the tree over `seconds` (or while `during` runs, when
    `seconds` is None), the busiest threads and what the tree started meanwhile."""
    before, threads_before = ticks(root), thread_ticks(root)
    start = time.monotonic()
    if seconds is None:
        during()
    else:
        if during:
            during(start + seconds)
        time.sleep(max(0.0, start + seconds - time.monotonic()))
    end = time.monotonic()
    after, threads_after = ticks(root), thread_ticks(root)
    used = sum(after.values()) - sum(before.values())
    busiest = sorted(((value - threads_before.get(name, 0), name) for name, value in threads_after.items()),
                     reverse=True)[:6]
    started = starts.between(start, end) if starts else None
    return (100.0 * used / TICKS_PER_SECOND / (end - start), [(spent, name) for spent, name in busiest if spent > 0],
            started)


class ProcessStarts:
    """The processes started below a root, from the kernel's process events: each fork of a new
    process (not a thread) by one of the root's tree, with the time it was seen and the name it
    had after its exec ("(unnamed)" for one that ended before it could be read). Without CAP_NET_ADMIN the kernel refuses the events, at once or by sending
    none: then nothing is counted. `lost` is True once the socket overflowed, so counts may be short."""

    NETLINK_CONNECTOR, CN_IDX_PROC, CN_VAL_PROC, PROC_CN_MCAST_LISTEN = 11, 1, 1, 1
    FORK, EXEC = 0x1, 0x2

    def __init__(self):
        self.lock = threading.Lock()
        self.below = set()
        self.started = []  # (monotonic time, pid)
        self.named = {}
        self.lost = False
        self.available = True
        self.heard = False  # an event came: the kernel sends them
        try:
            self.socket = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, self.NETLINK_CONNECTOR)
            with contextlib.suppress(OSError):
                self.socket.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
            self.socket.bind((0, self.CN_IDX_PROC))
            listen = struct.pack("=I", self.PROC_CN_MCAST_LISTEN)
            message = struct.pack("=IIIIHH", self.CN_IDX_PROC, self.CN_VAL_PROC, 0, 0, len(listen), 0) + listen
            self.socket.send(struct.pack("=IHHII", 16 + len(message), 3, 0, 0, 0) + message)  # NLMSG_DONE
        except OSError:
            self.available = False
            return
        threading.Thread(target=self.listen, daemon=True).start()

    def watch(self, root):
        """Counts from now what `root` and the processes below it start."""
        with self.lock:
            self.below = set(tree(root))
            self.started = []
            self.named = {}

    def listen(self):
        while True:
            try:
                data = self.socket.recv(65536)
            except OSError as error:
                if error.errno == errno.ENOBUFS:
                    self.lost = True
                    continue
                return
            now = time.monotonic()
            at = 0
            while at + 16 <= len(data):
                length = struct.unpack_from("=I", data, at)[0]
                event = data[at + 16 + 20: at + length]  # after the netlink and connector headers
                at += max(16, (length + 3) & ~3)
                if len(event) < 32:
                    continue
                what = struct.unpack_from("=I", event)[0]
                with self.lock:
                    self.heard |= what in (self.FORK, self.EXEC)
                    if what == self.FORK:
                        _, parent, child, child_group = struct.unpack_from("=iiii", event, 16)
                        if child == child_group and parent in self.below:
                            self.below.add(child)
                            self.started.append((now, child))
                    elif what == self.EXEC:
                        pid = struct.unpack_from("=i", event, 16)[0]
                        if pid in self.below:
                            with contextlib.suppress(OSError):
                                self.named[pid] = Path(f"/proc/{pid}/comm").read_text().strip()

    def between(self, start, end):
        """The names of the processes started from `start` to `end`, as counts."""
        if not self.available:
            return None
        time.sleep(0.1)  # the events of the last moment
        counts = {}
        with self.lock:
            if not self.heard:
                return None
            for at, pid in self.started:
                if start <= at <= end:
                    name = self.named.get(pid, "(unnamed)")
                    counts[name] = counts.get(name, 0) + 1
        return counts


def describe_starts(counts, lost):
    if counts is None:
        return "not counted"
    total = sum(counts.values())
    named = ", ".join(f"{name} {count}" for name, count in sorted(counts.items(), key=lambda item: (-item[1], item[0])))
    return ("at least " if lost else "") + f"{total}" + (f" ({named})" if named else "")


def pss_mib(root):
    total = 0
    for pid in tree(root):
        with contextlib.suppress(OSError):
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
    return total / 1024.0


def energy_at(samples, frequency, rate):
    """Goertzel: the signal's energy at `frequency`, per sample."""
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    previous = before = 0.0
    for sample in samples:
        previous, before = sample / 32768.0 + coefficient * previous - before, previous
    return (previous * previous + before * before - coefficient * previous * before) / max(1, len(samples))


def first_tone(rate=CUE_RATE):
    """The start cue's first tone as the page means to play it: 660 Hz for 90 ms at gain 0.06,
    a 12 ms linear attack, then an exponential fall to 0.0001; in 16-bit sample units."""
    gain, attack, duration = 0.06, 0.012, 0.09
    samples = []
    for i in range(int(duration * rate)):
        t = i / rate
        level = gain * t / attack if t < attack else gain * (0.0001 / gain) ** ((t - attack) / (duration - attack))
        samples.append(32768 * level * math.sin(2 * math.pi * 660 * t))
    return samples


def first_sound(samples, after, rate=CUE_RATE):
    """The position of the first sample above the noise in the 3 s after sample `after`, or None."""
    end = min(len(samples), after + 3 * rate)
    return next((i for i in range(after, end) if abs(samples[i]) > 100), None)


def start_cue_share(samples, after, rate=CUE_RATE):
    """The 660 Hz energy of the first sound in the 3 s after sample `after`, against the whole
    first tone, each in a window from 10 ms before its onset to 100 ms after it (the 880 Hz tone
    that follows 70 ms in adds next to nothing at 660 Hz). A tone cut at its start begins later
    and louder, so its window still holds all of it that was played. 0 when nothing sounds."""
    onset = first_sound(samples, after, rate)
    if onset is None:
        return 0.0
    before, length = rate // 100, rate // 10 + rate // 100
    window = samples[max(0, onset - before): onset - before + length]
    whole = [0.0] * before + first_tone(rate)
    whole += [0.0] * (length - len(whole))
    return energy_at(window, 660, rate) / energy_at(whole, 660, rate)


class Nolu:
    """The release binary, started directly; its output in files."""

    def __init__(self, stack, folder, env, binary, args):
        self.out = folder / "nolu.out"  # standard output and error
        self.process = Background([str(binary), *args], self.out, env=env)
        stack.callback(self.process.stop)
        self.started = time.monotonic()

    def output(self):
        return self.out.read_text(errors="replace")

    def count(self, text):
        return self.output().count(text)


def main():
    binary = Path(sys.argv[1]).resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    if not binary.exists():
        raise SystemExit(f"no nolu binary at {binary}")
    results = []
    cues = []
    starts = ProcessStarts()
    with contextlib.ExitStack() as stack:
        root = Path(tempfile.mkdtemp(prefix="nolu-cpu-"))
        stack.callback(subprocess.run, ["rm", "-rf", str(root)])
        home = root / "home"
        runtime = root / "runtime"
        for folder in (home / ".config", home / ".cache", home / ".local" / "share", runtime):
            folder.mkdir(parents=True)
        runtime.chmod(0o700)
        env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(runtime),
               "XDG_CONFIG_HOME": str(home / ".config"), "XDG_CACHE_HOME": str(home / ".cache"),
               "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_SESSION_TYPE": "x11", "LANG": "C.UTF-8",
               "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11"}
        desktop = Desktop(stack, root, 1920, 1080)
        env["DISPLAY"] = desktop.display
        keyring = Keyring(stack, root, dict(env))
        env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address
        pulse_env = dict(env)
        pulse = Pulse(stack, root, pulse_env)
        env["PULSE_SERVER"] = pulse_env["PULSE_SERVER"]
        speech = root / "speech.wav"
        subprocess.run(["espeak-ng", "-w", str(speech), "one two three four five six seven eight nine ten, "
                        "the quick brown fox jumps over the lazy dog"], env=pulse_env, check=True,
                       capture_output=True)

        # A stand-in engine that hears nothing: each dictation ends without typing anywhere.
        data = home / ".nolu"
        record = root / "engine-record"
        record.mkdir()
        install_stand_in_engine(data, "", record)
        (data / "models").mkdir(parents=True)
        (data / "models" / "ggml-small.bin").write_bytes(b"model")
        (data / "settings.json").write_text('{\n  "model": "small",\n  "language": "en"\n}\n')

        def play_speech_until(deadline):
            while time.monotonic() < deadline - 0.5:
                player = subprocess.Popen(["paplay", "--device=" + Pulse.SINK, str(speech)], env=pulse_env)
                while player.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.05)
                if player.poll() is None:
                    player.terminate()
                    player.wait()

        def start_cues(nolu, folder):
            """Records the sink's monitor over the first start cue since nolu started and
            LATER_CUES more, each once the one before has ended; for each, its share of the
            whole first tone and the ms from the key press to its first sound (None when none).
            The press's place in the recording is the size of what parec has written when the
            key goes down, which lags by parec's 20 ms fragments: the onsets count those too.
            Also the CPU over these dictations, their busiest threads and what nolu started."""
            raw = folder / "cues.raw"
            presses = []

            def dictations():
                for _ in range(1 + LATER_CUES):
                    presses.append(raw.stat().st_size // 2)
                    marker = nolu.count("[hotkey] ▶ 録音開始")
                    desktop.key(RIGHT_ALT, True)
                    wait_until(lambda: nolu.count("[hotkey] ▶ 録音開始") > marker, 20, "the recording's start")
                    time.sleep(1.0)
                    end_dictation(nolu)
                    time.sleep(2.5)  # the stop cue ends and the output is closed

            with open(raw, "wb") as sink:
                capture = subprocess.Popen(["parec", "-d", Pulse.SINK + ".monitor", "--raw", "--format=s16le",
                                            f"--rate={CUE_RATE}", "--channels=1", "--latency-msec=20"],
                                           env=pulse_env, stdout=sink)
                try:
                    wait_until(lambda: raw.stat().st_size > CUE_RATE // 5, 10, "parec's first samples")
                    spent = percent_over(nolu.process.process.pid, None, dictations, starts)
                finally:
                    capture.terminate()
                    capture.wait()
            data = raw.read_bytes()
            samples = array.array("h", data[: len(data) // 2 * 2])
            found = []
            for press in presses:
                onset = first_sound(samples, press)
                found.append((start_cue_share(samples, press),
                              None if onset is None else 1000.0 * (onset - press) / CUE_RATE))
            return found, spent

        def end_dictation(nolu):
            marker = nolu.count("[transcribe] （認識結果が空）")
            desktop.key(RIGHT_ALT, False)
            wait_until(lambda: nolu.count("[transcribe] （認識結果が空）") > marker, 30, "the dictation's end")

        for composited in (False, True):
            compositor = None
            if composited:
                compositor = Background(["xcompmgr"], root / "xcompmgr.log", env=env)
                wait_until(lambda: compositing(desktop), 10, "xcompmgr")
            for hidden in (False, True):
                name = ("hidden" if hidden else "open") + (", xcompmgr" if composited else "")
                folder = root / name.replace(", ", "-")
                folder.mkdir()
                with contextlib.ExitStack() as run:
                    nolu = Nolu(run, folder, env, binary, ["--autostart"] if hidden else [])
                    starts.watch(nolu.process.process.pid)
                    wait_until(lambda: "[hotkey] 監視開始" in nolu.output(), 60, "nolu's key listener")
                    time.sleep(max(0.0, nolu.started + 8 - time.monotonic()))
                    pss = pss_mib(nolu.process.process.pid)
                    found, dictated = start_cues(nolu, folder)
                    cues.append((name, found))

                    pid = nolu.process.process.pid
                    marker = nolu.count("[hotkey] ▶ 録音開始")
                    desktop.key(RIGHT_ALT, True)
                    wait_until(lambda: nolu.count("[hotkey] ▶ 録音開始") > marker, 20, "the recording's start")
                    time.sleep(1.0)  # the start cue and the HUD's first frames
                    recording, recording_threads, recording_starts = percent_over(pid, seconds, play_speech_until,
                                                                                  starts)
                    end_dictation(nolu)
                    time.sleep(3.0)  # the HUD's timers and the last cue's tail
                    rest, rest_threads, rest_starts = percent_over(pid, seconds, starts=starts)
                    processes = names(pid)
                    results.append((name, recording, rest, pss, recording_threads, rest_threads, processes, dictated,
                                    (recording_starts, rest_starts)))
                    print(f"{name}: recording {recording:.2f} %, rest {rest:.2f} %, PSS {pss:.1f} MiB "
                          f"({len(processes)} processes), the {1 + LATER_CUES} dictations {dictated[0]:.2f} %",
                          flush=True)
            if compositor:
                compositor.stop()

    print(f"\nCPU of nolu and the processes below it, ended ones included, % of one core over {seconds:.0f} s "
          f"(dictations: over the {1 + LATER_CUES} short dictations of the cue measurement, cues and engine "
          "included); PSS 8 s after start")
    print(f"{'arrangement':<20} {'recording':>10} {'rest':>8} {'PSS MiB':>9} {'dictations':>11}")
    failed = False
    for name, recording, rest, pss, _, _, _, dictated, _ in results:
        print(f"{name:<20} {recording:>9.2f}% {rest:>7.2f}% {pss:>9.1f} {dictated[0]:>10.2f}%")
        failed |= recording > GOALS["recording"] or rest > GOALS["rest"] or pss > GOALS["pss"]
    print(f"goals: recording <= {GOALS['recording']} %, rest <= {GOALS['rest']} %, PSS <= {GOALS['pss']} MiB")
    print("\nprocesses nolu and those below it started, by name after their exec"
          + (" (the kernel's process events are not available here)" if not starts.heard else ""))
    for name, _, _, _, _, _, _, dictated, (recording_starts, rest_starts) in results:
        print(f"  {name}: dictations {describe_starts(dictated[2], starts.lost)}; recording "
              f"{describe_starts(recording_starts, starts.lost)}; rest {describe_starts(rest_starts, starts.lost)}")
    print("\nbusiest threads (ticks over the measurement; \"(ended children)\": those reaped by the process):")
    for name, _, _, _, recording_threads, rest_threads, _, dictated, _ in results:
        print(f"  {name}, recording:  " + ", ".join(f"{thread} {spent}" for spent, thread in recording_threads))
        print(f"  {name}, rest:       " + ", ".join(f"{thread} {spent}" for spent, thread in rest_threads))
        print(f"  {name}, dictations: " + ", ".join(f"{thread} {spent}" for spent, thread in dictated[1]))
    print("\nstart cues, 660 Hz energy around each onset against the whole tone, and ms from the key press "
          f"to the first sound (the first since start; {LATER_CUES} later ones, each after the one before ended):")
    for name, found in cues:
        shares = [share for share, _ in found]
        first, later = shares[0], sorted(shares[1:])
        median = later[len(later) // 2]
        ratio = first / median if median > 0 else float("inf")
        onsets = [math.inf if onset is None else onset for _, onset in found]
        first_onset, later_onsets = onsets[0], sorted(onsets[1:])
        median_onset = later_onsets[len(later_onsets) // 2]
        print(f"  {name:<20} first {first:.2f}, later min {later[0]:.2f}, median {median:.2f}, "
              f"first / median {ratio:.2f}; onset first {first_onset:.0f} ms, later median {median_onset:.0f} ms "
              f"(" + ", ".join(f"{onset:.0f}" for onset in onsets[1:]) + ")")
        failed |= not (1 / GOALS["cue"] <= ratio <= GOALS["cue"]) or min(shares) < GOALS["cue_whole"]
        failed |= median_onset > GOALS["onset"] or first_onset > GOALS["first_onset"]
    print(f"goals: first / median within a factor of {GOALS['cue']:.0f}, every cue at least "
          f"{GOALS['cue_whole']} of the whole tone; onset at most {GOALS['onset']:.0f} ms (median of the later "
          f"ones) and {GOALS['first_onset']:.0f} ms (the first)")
    print("\nall goals met" if not failed else "\nsome goals missed")
    return 1 if failed else 0


def compositing(desktop):
    """True once a compositing manager owns the screen's _NET_WM_CM_S0 selection."""
    x11 = desktop.x11
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    display = x11.XOpenDisplay(desktop.display.encode())
    try:
        return x11.XGetSelectionOwner(display, x11.XInternAtom(display, b"_NET_WM_CM_S0", 0)) != 0
    finally:
        x11.XCloseDisplay(display)


if __name__ == "__main__":
    sys.exit(main())

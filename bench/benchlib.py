"""What the parts of bench/run share: the processes it started, the table
of figures, and small helpers for waiting and summarising."""

import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
NOBODY = 65534
# Rounds of each alternation: ours, floor, ours, floor, ...
ROUNDS = 3


class Failed(Exception):
    """A benchmark could not be measured; the text says why."""


def log(text):
    print(text, file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values)


def wait_for(predicate, what, timeout=30.0, alive=None):
    """Polls until predicate() holds; fails early when `alive` has exited."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        if alive is not None and alive.poll() is not None:
            raise Failed(f"{what}: the process exited with status {alive.returncode}")
        time.sleep(0.02)
    raise Failed(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def unix_answers(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        try:
            s.connect(str(path))
            return True
        except OSError:
            return False


class Process:
    """A program bench/run started, its output kept in files beside it."""

    def __init__(self, name, args, directory, **kw):
        self.name = name
        self.out = open(directory / f"{name}.out", "w+b")
        self.err = open(directory / f"{name}.err", "w+b")
        # A session of its own, so that Ctrl-C reaches bench/run alone and
        # the clean-up stops each program in its turn.
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
                                     start_new_session=True, **kw)
        self.pid = self.proc.pid

    def poll(self):
        return self.proc.poll()

    @property
    def returncode(self):
        return self.proc.returncode

    def stderr_tail(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")[-2000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()


class Benchmark:
    """The run: where the programs are, the working directory, every
    process started, and the rows of the final table."""

    def __init__(self, build_dir, work):
        self.build = build_dir
        self.work = work
        self.processes = []
        self.rows = []
        self.serial = 0

    def binary(self, target):
        paths = {
            "velmor-awg-gatewayd": "cmd/velmor-awg-gatewayd/velmor-awg-gatewayd",
            "velmor-awg-gateway-web": "cmd/velmor-awg-gateway-web/velmor-awg-gateway-web",
            "bare_server": "bench/bare_server",
            "unix_load": "bench/unix_load",
            "tunnels_bench": "bench/tunnels_bench",
            "uplink_bench": "bench/uplink_bench",
            "openvpn_pki_bench": "bench/openvpn_pki_bench",
        }
        return str(self.build / paths[target])

    def directory(self, name):
        """A fresh directory under the run's working directory."""
        self.serial += 1
        d = self.work / f"{self.serial:02d}-{name}"
        d.mkdir(mode=0o755)
        os.chmod(d, 0o755)
        return d

    def start(self, name, args, directory, **kw):
        p = Process(name, args, directory, **kw)
        self.processes.append(p)
        return p

    def stop(self, process):
        process.stop()
        self.processes.remove(process)

    def stop_all(self):
        while self.processes:
            self.stop(self.processes[-1])

    def add(self, figure, ours, floor, unit, ratio=None):
        """One row: our figure, its floor (or None) and ours/floor."""
        if ratio is None and floor:
            ratio = ours / floor
        self.rows.append((figure, ours, floor, unit, ratio))

    def print_table(self):
        if not self.rows:
            return
        header = ("figure", "velmor", "floor", "unit", "ratio")
        lines = [header] + [(f, number(o), number(fl), u, "" if r is None else f"{r:.2f}")
                            for f, o, fl, u, r in self.rows]
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        for line in lines:
            cells = [line[0].ljust(widths[0])] + [line[i].rjust(widths[i]) for i in (1, 2)]
            cells += [line[3].ljust(widths[3]), line[4].rjust(widths[4])]
            print("  ".join(cells).rstrip())


def number(value):
    if value is None:
        return "-"
    if isinstance(value, int) or value >= 100:
        return f"{value:.0f}"
    return f"{value:.2f}" if value < 10 else f"{value:.1f}"

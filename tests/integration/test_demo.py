"""The demo as an administrator runs it: tools/run brings up the simulated
router with the daemon and the web console, and Ctrl-C or SIGTERM stops
both, removes the router and says so on the way."""

import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess

import pytest

from conftest import REPO, gatewayd_path, wait_for

WEB = os.environ.get("VELMOR_GATEWAY_WEB") or str(
    REPO / "build/release/cmd/velmor-awg-gateway-web/velmor-awg-gateway-web")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers_tls(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as raw, ctx.wrap_socket(raw):
            return True
    except OSError:
        return False


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_the_demo_says_it_stops_and_leaves_nothing(how, tmp_path):
    port = free_port()
    out = tmp_path / "out.txt"
    env = dict(os.environ, VELMOR_GATEWAYD=gatewayd_path(), VELMOR_GATEWAY_WEB=WEB,
               VELMOR_DEMO_LISTEN=f"127.0.0.1:{port}")
    with open(out, "w") as sink:
        # A session of its own, as a terminal's job is: Ctrl-C reaches the
        # whole group.
        demo = subprocess.Popen([str(REPO / "tools/run")], stdout=sink, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
    try:
        wait_for(lambda: "Stop with Ctrl-C." in out.read_text() or demo.poll() is not None, timeout=120,
                 what="the demo to start")
        assert demo.poll() is None, out.read_text()
        text = out.read_text()
        assert f"https://127.0.0.1:{port}   user: velmor   password: " in text
        box = pathlib.Path(re.search(r"inside a simulated router \((\S+)\)", text).group(1))
        assert box.is_dir()
        wait_for(lambda: answers_tls(port), timeout=30, what="the web console")

        if how == "ctrl-c":
            os.killpg(demo.pid, signal.SIGINT)
        else:
            demo.send_signal(signal.SIGTERM)
        demo.wait(90)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    said = out.read_text().split("Stop with Ctrl-C.\n", 1)[1]
    lines = [line for line in said.splitlines() if line.strip()]
    assert lines[0] == "Stopping the gateway and its web console, then removing the simulated router...", said
    assert lines[-1] == f"Stopped: the simulated router ({box}) is gone.", said
    assert not box.exists() and not box.parent.exists(), "the demo's directory is gone"
    assert not answers_tls(port), "the console stopped"


def test_the_demo_stops_everything_when_its_reader_went_away(tmp_path):
    """tools/run | tee log, then Ctrl-C: tee is gone before the demo speaks."""
    port = free_port()
    env = dict(os.environ, VELMOR_GATEWAYD=gatewayd_path(), VELMOR_GATEWAY_WEB=WEB,
               VELMOR_DEMO_LISTEN=f"127.0.0.1:{port}")
    demo = subprocess.Popen([str(REPO / "tools/run")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True, text=True)
    try:
        text = ""
        while "Stop with Ctrl-C." not in text:
            line = demo.stdout.readline()
            assert line, f"the demo ended before it started: {text}"
            text += line
        box = pathlib.Path(re.search(r"inside a simulated router \((\S+)\)", text).group(1))
        wait_for(lambda: answers_tls(port), timeout=30, what="the web console")
        demo.stdout.close()
        os.killpg(demo.pid, signal.SIGINT)
        demo.wait(90)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    assert not box.parent.exists(), "the teardown ran to its end"
    assert not answers_tls(port), "the console stopped"


@pytest.mark.skipif(os.path.exists("/usr/sbin/velmor-awg-gatewayd"), reason="the package is installed here")
def test_the_demo_of_the_installed_programs_names_what_is_missing():
    r = subprocess.run([str(REPO / "tools/run"), "--installed"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert "/usr/sbin/velmor-awg-gatewayd is not installed" in r.stderr
    r = subprocess.run([str(REPO / "tools/run"), "--bogus"], capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (2, "usage: tools/run [--installed]\n")

"""The VPN manager's figures: the tunnel inventory next to spawning the same
commands, one uplink created and enabled on the simulated router, and an
OpenVPN server's certificates next to the bare OpenSSL calls that make them."""

import json
import os
import subprocess

from benchlib import REPO, Failed, log


def tunnels(bench):
    rows = {}
    for mode in ("awg", "mixed"):
        r = subprocess.run([bench.binary("tunnels_bench"), "7"] + (["mixed"] if mode == "mixed" else []),
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise Failed(f"tunnels_bench: {r.stderr.strip()}")
        rows[mode] = json.loads(r.stdout)
    for mode, got in rows.items():
        kind = f"{got['tunnels'] - got['openvpn']} AmneziaWG and {got['openvpn']} OpenVPN" if got["openvpn"] \
            else f"{got['tunnels']} AmneziaWG"
        log(f"  Tunnels over {kind} tunnels ({got['commands']} commands): "
            f"{got['ours_ms']:.0f} vs {got['floor_ms']:.0f} ms")
        bench.add(f"Tunnels, {kind} running tunnels", got["ours_ms"], got["floor_ms"], "ms")
    # OpenVPN tunnels are read from their files and one look at the units:
    # they must cost no command of their own.
    if rows["mixed"]["commands"] > rows["awg"]["commands"]:
        raise Failed(f"the inventory ran {rows['mixed']['commands']} commands with OpenVPN tunnels, "
                     f"{rows['awg']['commands']} without")


def uplink(bench):
    simrouter = str(REPO / "tools/simrouter/simrouter")
    box = str(bench.directory("uplink") / "sandbox")
    subprocess.run([simrouter, "up", box], check=True, capture_output=True)
    try:
        r = subprocess.run([simrouter, "exec", box, "--", "sh", "-c",
                            f"mkdir -p -m 0700 /var/lib/velmor-bench && {bench.binary('uplink_bench')} "
                            "/var/lib/velmor-bench 5"], capture_output=True, text=True, timeout=600)
    finally:
        subprocess.run([simrouter, "down", box], capture_output=True)
    if r.returncode != 0:
        raise Failed(f"uplink_bench: {r.stderr.strip()}")
    got = json.loads(r.stdout)
    log(f"  uplink create and enable: {got['wall_ms']:.0f} ms, of which the unit start {got['unit_start_ms']:.0f}, "
        f"the other commands {got['other_commands_ms']:.0f}, our own work {got['own_ms']:.0f}")
    bench.add("uplink create+enable, wall", got["wall_ms"], None, "ms")
    bench.add("  of it: unit start (readiness)", got["unit_start_ms"], None, "ms")
    bench.add("  of it: ip and other commands", got["other_commands_ms"], None, "ms")
    bench.add("  of it: our own work", got["own_ms"], None, "ms")


def openvpn_pki(bench):
    """The floor is the same keys, certificates and PEM texts made by bare
    OpenSSL calls in the same process, alternating with ours."""
    r = subprocess.run([bench.binary("openvpn_pki_bench"), "15"], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise Failed(f"openvpn_pki_bench: {r.stderr.strip()}")
    got = json.loads(r.stdout)
    log(f"  OpenVPN authority at server creation: {got['create_ms']:.3f} vs {got['create_floor_ms']:.3f} ms; "
        f"a client issued: {got['issue_ms']:.3f} vs {got['issue_floor_ms']:.3f} ms")
    bench.add("OpenVPN CA and server certificate", got["create_ms"], got["create_floor_ms"], "ms")
    bench.add("OpenVPN client certificate", got["issue_ms"], got["issue_floor_ms"], "ms")

"""The servers' figures: the gateway firewall of 64 servers with the real
nft, the server list and status over 64 running servers of 250 clients,
issuing a client next to a thousand others, and the daemon's memory after
a server's life cycle on the simulated router."""

import json
import pathlib
import socket
import subprocess
import time

from benchlib import REPO, ROUNDS, Failed, log, median, wait_for
from daemon_parts import memory_kib, read_reply, request_bytes

SIMROUTER = str(REPO / "tools/simrouter/simrouter")
# What a router's service unit sets for the daemon: the WAN device, the
# ISP's next hop, and routing and firewall changes switched on.
SERVER_ENV = {"VELMOR_UPLINK_DEVICE": "wan0", "VELMOR_UPLINK_GATEWAY": "203.0.113.1", "VELMOR_NETWORK_APPLY": "1"}
STATE_DIR = "/var/lib/velmor-awg-gateway"


def program(bench, name):
    return str(bench.build / "bench" / name)


def run_json(args, what, timeout=600):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise Failed(f"{what}: {r.stderr.strip()[-2000:]}")
    return json.loads(r.stdout)


class SimRouter:
    """A simulated router for one measurement, gone when the block ends."""

    def __init__(self, bench, name):
        self.dir = str(bench.directory(name) / "sandbox")

    def __enter__(self):
        subprocess.run([SIMROUTER, "up", self.dir], check=True, capture_output=True)
        return self

    def __exit__(self, *exc):
        subprocess.run([SIMROUTER, "down", self.dir], capture_output=True)

    def exec_args(self, *command):
        return [SIMROUTER, "exec", self.dir, "--", *command]


def firewall(bench):
    """render + write + nft --check + nft --file against the bare two nft
    runs of the same file; firewall_bench makes its own network namespace."""
    got = run_json([program(bench, "firewall_bench"), "15"], "firewall_bench")
    log(f"  gateway firewall, {got['servers']} servers ({got['script_bytes']} bytes, render "
        f"{got['render_ms']:.2f} ms, write {got['write_ms']:.2f} ms): {got['ours_ms']:.1f} vs {got['floor_ms']:.1f} ms; with the listing "
        f"{got['reconcile_ms']:.1f} vs {got['reconcile_floor_ms']:.1f} ms")
    bench.add(f"firewall, {got['servers']} servers: render+check+load", got["ours_ms"], got["floor_ms"], "ms")
    bench.add("  of it: render", got["render_ms"], None, "ms")
    bench.add("  of it: write", got["write_ms"], None, "ms")
    bench.add("firewall reconcile (list+check+load)", got["reconcile_ms"], got["reconcile_floor_ms"], "ms")


def servers(bench):
    """Inside the simulated router, so that the servers really run: units,
    interfaces, listening ports, and the uplink they leave through.
    servers_bench creates them through the gateway and issues their clients
    through the manager; a failover pass then finds nothing to move. The
    figures are taken at 1, 16 and 64 servers, so that the number of
    processes spawned shows whether it grows with them."""
    with SimRouter(bench, "servers") as box:
        settings = ["env", *(f"{k}={v}" for k, v in SERVER_ENV.items())]
        r = subprocess.run(box.exec_args("sh", "-c", f'mkdir -p -m 0700 {STATE_DIR} && exec "$@"', "sh", *settings,
                                         program(bench, "servers_bench"), STATE_DIR, "1,16,64", "250", "3"),
                           capture_output=True, text=True, timeout=3600)
        if r.returncode != 0:
            raise Failed(f"servers_bench: {r.stderr.strip()[-2000:]}")
    for line in r.stdout.splitlines():
        got = json.loads(line)
        n = f"{got['servers']}x{got['clients']}"
        log(f"  {n} running servers (grown in {got['setup_s']:.0f} s): "
            f"Servers {got['servers_ms']:.0f} vs {got['servers_floor_ms']:.0f} ms, {got['servers_commands']} commands; "
            f"status {got['status_ms']:.0f} vs {got['status_floor_ms']:.0f} ms, {got['status_commands']} commands; "
            f"failover {got['failover_ms']:.0f} vs {got['failover_floor_ms']:.0f} ms, "
            f"{got['failover_commands']} commands; ports {got['ports_ms']:.0f} vs {got['ports_floor_ms']:.0f} ms, "
            f"{got['ports_commands']} commands")
        for key, what in (("servers", "Servers"), ("status", "GET /v1/status"),
                          ("failover", "failover pass, nothing to move"), ("ports", "server ports (form)")):
            bench.add(f"{what}, {n} running", got[f"{key}_ms"], got[f"{key}_floor_ms"], "ms")
            bench.add("  processes spawned", got[f"{key}_commands"], None, "")


def servers_growth(bench):
    """Servers added and enabled one by one through the daemon's API, up to
    64, on the simulated router with the failover loop running: every
    create and enable must succeed, the last enable is compared with the
    first, and no failover pass may log a failure."""
    with SimRouter(bench, "growth") as box:
        d = bench.directory("growth-daemon")
        settings = ["env", *(f"{k}={v}" for k, v in SERVER_ENV.items())]
        daemon = bench.start("growth-daemon", box.exec_args(*settings, bench.binary("velmor-awg-gatewayd")), d)
        enables = []
        try:
            sock = pathlib.Path(f"/proc/{daemon.pid}/root/run/velmor-awg-gateway/api.sock")
            wait_for(lambda: sock.exists() and answers(sock), "the daemon's socket", alive=daemon)
            call(sock, "/v1/uplinks/create", GROWTH_UPLINK)
            call(sock, "/v1/uplinks/toggle", {"name": "benchup", "transport": "amneziawgv3", "enabled": True})
            for i in range(64):
                name = f"srv{i:02d}"
                call(sock, "/v1/servers/create", {
                    "name": name, "transport": "amneziawgv3" if i % 3 == 0 else "amneziawg",
                    "listen_port": 41000 + i, "server_address": f"10.{100 + i}.0.1/24",
                    "client_network": f"10.{100 + i}.0.0/24", "published_endpoint": f"203.0.113.2:{41000 + i}",
                    "egress_interface": "benchup"})
                start = time.monotonic()
                call(sock, "/v1/servers/toggle", {"name": name, "enabled": True})
                enables.append((time.monotonic() - start) * 1000)
            time.sleep(12)  # at least one more pass over all 64
        finally:
            bench.stop(daemon)
        log_text = (d / "growth-daemon.err").read_text(errors="replace")
    failures = [line for line in log_text.splitlines() if "reconciliation failed" in line or "deadline" in line]
    log(f"  enables one by one: the first {enables[0]:.0f} ms, the 16th {enables[15]:.0f} ms, "
        f"the 64th {enables[-1]:.0f} ms (median {median(enables):.0f} ms); failed passes logged: {len(failures)}")
    for line in failures[:5]:
        log(f"    {line}")
    bench.add("enable the 64th server", enables[-1], enables[0], "ms")
    bench.add("  failover passes that failed", len(failures), None, "")


GROWTH_UPLINK = {
    "name": "benchup", "transport": "amneziawgv3", "method": "text",
    "config_text": "[Interface]\nPrivateKey = YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=\nAddress = 10.9.0.2/32\n"
                   "Jc = 4\nHeaderProtectionKey = ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\n"
                   "RekeyAfterTime = 120\nRekeyTimeout = 5\nRejectAfterTime = 180\nKeepaliveTimeout = 10\n"
                   "MaxHandshakeAttempts = 20\nRandomTrailers = on\nDisableCookies = off\n\n[Peer]\n"
                   "PublicKey = QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpBQkNERUY=\nAllowedIPs = 0.0.0.0/0\n"
                   "Endpoint = 198.51.100.10:51820\n",
}


def issue(bench):
    """The floor is the same issue to a server without clients."""
    got = run_json([program(bench, "issue_bench"), "15", "1000"], "issue_bench")
    log(f"  issue with {got['existing']} clients: {got['later_ms']:.2f} ms, the first {got['first_ms']:.2f} ms; "
        f"{got['commands']} commands; filling: {got['fill_head_ms']:.2f} ms at the start, "
        f"{got['fill_tail_ms']:.2f} ms at the end")
    bench.add(f"issue a client, {got['existing']} before it", got["later_ms"], got["first_ms"], "ms")


def export(bench):
    """No floor: the figure is judged against the 30-second request limit."""
    got = run_json([program(bench, "export_bench"), "51"], "export_bench")
    log(f"  export of an AWG3 profile ({got['config_bytes']} bytes, PNG {got['png_bytes']} bytes): "
        f"{got['export_ms']:.2f} ms; the link {got['link_ms']:.2f} ms, QR code and PNG {got['qr_png_ms']:.2f} ms")
    bench.add("export an AWG3 client", got["export_ms"], None, "ms")


def call(sock, path, body=None, method="POST"):
    """One request on its own connection: the decoded reply, or Failed."""
    raw = b"" if body is None else json.dumps(body).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(str(sock))
        s.sendall(request_bytes(method, path, raw.decode()))
        reply = read_reply(s)
    head, _, payload = reply.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if status != 200:
        raise Failed(f"{method} {path}: {status} {payload[:300]!r}")
    return json.loads(payload)


def life_cycle(sock):
    server = {"name": "bench", "transport": "amneziawg", "listen_port": 51840, "server_address": "10.77.0.1/24",
              "client_network": "10.77.0.0/24", "published_endpoint": "203.0.113.2:51840",
              "egress_interface": "@system"}
    call(sock, "/v1/servers/create", server)
    call(sock, "/v1/servers/toggle", {"name": "bench", "enabled": True})
    for i in range(10):
        ref = {"server_name": "bench", "transport": "amneziawg", "client_name": f"c{i}"}
        token = call(sock, "/v1/clients/create", ref)["download_token"]
        if "[Interface]" not in call(sock, "/v1/clients/export", {"token": token})["config"]:
            raise Failed("an exported profile has no [Interface]")
    status = call(sock, "/v1/status", method="GET")
    if [(s["name"], s["active"], s["clients_total"]) for s in status["servers"]] != [("bench", True, 10)]:
        raise Failed(f"the status shows {status['servers']}")
    for i in range(10):
        call(sock, "/v1/clients/revoke",
             {"server_name": "bench", "transport": "amneziawg", "client_name": f"c{i}", "confirm": True})
    call(sock, "/v1/servers/toggle", {"name": "bench", "enabled": False})


def server_memory(bench):
    """The same daemon idle right after start-up is the floor; the target
    is the absolute VmRSS after the life cycle, under 8 MiB."""
    after, idle = [], []
    for i in range(ROUNDS):
        with SimRouter(bench, f"server-memory{i}") as box:
            d = bench.directory(f"server-memory-daemon{i}")
            settings = ["env", *(f"{k}={v}" for k, v in SERVER_ENV.items())]
            daemon = bench.start(f"daemon{i}", box.exec_args(*settings, bench.binary("velmor-awg-gatewayd")), d)
            try:
                sock = pathlib.Path(f"/proc/{daemon.pid}/root/run/velmor-awg-gateway/api.sock")
                wait_for(lambda: sock.exists() and answers(sock), "the daemon's socket", alive=daemon)
                comm = pathlib.Path(f"/proc/{daemon.pid}/comm").read_text().strip()
                if not comm.startswith("velmor-awg-gate"):
                    raise Failed(f"process {daemon.pid} is {comm}, not the daemon")
                time.sleep(1)
                idle.append(memory(daemon.pid))
                life_cycle(sock)
                time.sleep(1)
                after.append(memory(daemon.pid))
            finally:
                bench.stop(daemon)
    for i, figure in enumerate(("VmRSS", "Pss", "RssAnon")):
        mine, base = median([m[i] for m in after]) / 1024, median([m[i] for m in idle]) / 1024
        log(f"  {figure} after a server's life cycle: {mine:.2f} MiB (idle after start-up {base:.2f} MiB)")
        bench.add(f"daemon {figure} after server life cycle", mine, base, "MiB")
    # What the same shared libraries hold by themselves once OpenSSL has
    # drawn random bytes and made a key, as every life cycle does.
    floors = [run_json([program(bench, "library_floor")], "library_floor") for _ in range(ROUNDS)]
    floor = median([f["vmrss_kib"] for f in floors]) / 1024
    log(f"  VmRSS of the daemon's shared libraries alone, OpenSSL used once: {floor:.2f} MiB "
        f"(of it mapped library pages {median([f['rss_file_kib'] for f in floors]) / 1024:.2f} MiB)")
    bench.add("  VmRSS of its libraries alone", floor, None, "MiB")


def memory(pid):
    """VmRSS, Pss and RssAnon in KiB: most of VmRSS is the pages of shared
    libraries, so the last two say what the daemon itself holds."""
    rss, pss = memory_kib(pid)
    with open(f"/proc/{pid}/status") as f:
        anon = next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))
    return rss, pss, anon


def answers(sock):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        try:
            s.connect(str(sock))
            return True
        except OSError:
            return False

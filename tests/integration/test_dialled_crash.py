"""The manager killed at random points of OpenVPN server, client and uplink
changes (vpnctl, SIGKILL): after the daemon's start-up no key, certificate,
profile or credential file outlives its server or uplink, every server's
certificate authority holds together with a revocation list of exactly its
revoked serials, every uplink's credentials sit beside its record, and no
temporary file is left."""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import SIMROUTER, UPLINK_ENV, SandboxDaemon, wait_for
from test_dialled import endpoint_server, inline_client, openvpn_body
from test_uplinks_crash import router_processes
from uplink_world import GATEWAY_DIR, OPENVPN, PKI, UP1, VPN_DIR, vpnctl_path

pytestmark = pytest.mark.skipif(not os.access(OPENVPN, os.X_OK), reason="Debian's openvpn is not installed")

CRASH_SEED = 20261217
# The README's test command kills at 40 points, every kind of change a few
# times over; tools/test-long kills at hundreds, and under the sanitizers,
# which look for memory faults rather than more crash points, at fewer.
CRASH_ROUNDS = int(os.environ.get("VELMOR_CRASH_ROUNDS", "40"))
# name: (listen port, third octet of its client network)
CRASH_SERVERS = {"os1": (1195, 82), "os2": (1196, 83)}
CLIENTS = ("c1", "c2", "c3")
UPLINK = "ovc"
TARGETS = [("server", name) for name in sorted(CRASH_SERVERS)] + [("uplink", UPLINK)]
SERVER_DIR = "/etc/openvpn/server"
CLIENT_DIR = "/etc/openvpn/client"
SECRETS = VPN_DIR + "/server-secrets"
PKI_FILES = ("ca.crt", "ca.key", "server.crt", "server.key")
# Where the manager and the daemon write; nothing in them may start with a
# dot once start-up is done (write temporaries, creation marks, preflight
# scratch directories).
WRITTEN_DIRS = (GATEWAY_DIR, SERVER_DIR, CLIENT_DIR)


def server_body(name):
    port, third = CRASH_SERVERS[name]
    return {"name": name, "transport": "openvpn", "listen_address": "0.0.0.0", "listen_port": port,
            "server_address": f"10.{third}.0.1/24", "client_network": f"10.{third}.0.0/24",
            "published_endpoint": f"203.0.113.2:{port}"}


def client_ref(server, client):
    return {"server_name": server, "transport": "openvpn", "client_name": client}


# --- what runs, and what is killed -----------------------------------------

class Driver:
    """vpnctl in the sandbox with the daemon's environment, run to its end
    or killed a given time after vpnctl itself (not the sandbox's entry
    into it) started."""

    def __init__(self, box, binary, scratch):
        self.box, self.binary, self.scratch = box, binary, scratch
        st = os.stat(binary)
        self.identity = (st.st_dev, st.st_ino)

    def _started(self, proc):
        """Waits until the process has become vpnctl (or ended); the moment
        it was seen so."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                st = os.stat(f"/proc/{proc.pid}/exe")
                if (st.st_dev, st.st_ino) == self.identity:
                    return time.monotonic()
            except OSError:
                pass
            if proc.poll() is not None:
                return time.monotonic()
            time.sleep(0.0005)
        proc.kill()
        proc.wait()
        raise AssertionError("vpnctl did not start within 30 s")

    def run(self, operation, request, kill_after=None):
        """(seconds vpnctl ran, exit status, reply) when it ended by itself;
        (None, None, None) when it was killed first."""
        request_file = self.scratch / "request.json"
        request_file.write_text(json.dumps(request))
        settings = [f"{k}={v}" for k, v in UPLINK_ENV.items()]
        with open(request_file) as stdin:
            proc = subprocess.Popen(self.box.exec_args("env", *settings, self.binary, operation), stdin=stdin,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started = self._started(proc)
        try:
            proc.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        took = time.monotonic() - started
        out, err = proc.communicate()
        if proc.returncode == -signal.SIGKILL:
            return None, None, None
        try:
            return took, proc.returncode, json.loads(out)
        except ValueError:
            return took, proc.returncode, f"no JSON: {out!r} {err!r}"

    def ok(self, operation, request):
        took, status, reply = self.run(operation, request)
        assert status == 0, (operation, request, reply)
        return took


class View:
    """The sandbox's files as a process inside it sees them, read from
    outside, with no daemon or vpnctl running."""

    def __init__(self, box):
        # On the machine's network, so that the router's own processes,
        # which each round waits out, do not count it.
        self.proc = subprocess.Popen([SIMROUTER, "exec", str(box.dir), "--host-network", "--", "sleep", "infinity"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            sleep = shutil.which("sleep")
            wait_for(lambda: self._is(sleep) or self.proc.poll() is not None, timeout=30, what="the file viewer")
            assert self.proc.poll() is None, self.proc.communicate()
        except BaseException:
            self.close()
            raise
        self.root = f"/proc/{self.proc.pid}/root"

    def _is(self, binary):
        try:
            return os.path.samefile(f"/proc/{self.proc.pid}/exe", binary)
        except OSError:
            return False

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.communicate()

    def path(self, inside):
        return self.root + inside

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    def read(self, inside):
        try:
            with open(self.path(inside)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def json(self, inside):
        text = self.read(inside)
        return None if text is None else json.loads(text)

    def mode(self, inside):
        return os.lstat(self.path(inside)).st_mode & 0o7777

    def listdir(self, inside):
        try:
            return sorted(os.listdir(self.path(inside)))
        except FileNotFoundError:
            return []


def settle(box, context):
    # What the killed vpnctl had started (a systemctl, an openvpn check)
    # runs to its end, as it would on a router; nothing else starts before.
    wait_for(lambda: not router_processes(box), timeout=60, what=f"the killed vpnctl's children ({context})")


def start_up(box, gatewayd, context):
    """The daemon's start-up, as after a reboot: it finishes or undoes what
    the kill cut short and brings every server and uplink to its record,
    writing each server's configuration again (which renews a revocation
    list that no longer lists exactly the stored revocations); then it
    stops again."""
    settle(box, context)
    daemon = SandboxDaemon(box, gatewayd, env=UPLINK_ENV)
    try:
        daemon.wait_ready()
    except AssertionError as e:
        daemon.stop()
        raise AssertionError(f"the daemon did not start after {context}: {e}") from None
    daemon.stop()
    settle(box, context)


# --- what is found afterwards -----------------------------------------------

def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True)


def serial_form(text):
    """A serial as the manager stores it: lower-case hexadecimal without
    leading zeros."""
    return text.strip().replace(":", "").lower().lstrip("0")


def crl_serials(view, secrets):
    r = openssl("crl", "-in", view.path(f"{secrets}/crl.pem"), "-noout", "-text")
    if r.returncode != 0:
        return None
    return {serial_form(s) for s in re.findall(r"Serial Number:\s*([0-9A-Fa-f:]+)", r.stdout)}


def public_key(kind, path):
    r = openssl(kind, "-in", path, "-noout", "-pubkey") if kind == "x509" else openssl(kind, "-in", path, "-pubout")
    return r.stdout if r.returncode == 0 else None


def pki_findings(view, name, secrets):
    """The certificate authority and the server certificate as openvpn
    loads them: all four files, each key the one of its certificate, the
    server certificate issued by the CA, and a revocation list signed by
    the CA that lists exactly the stored revocations."""
    findings = []
    missing = [f for f in PKI_FILES if not view.exists(f"{secrets}/{f}")]
    if missing:
        return [f"{name}: PKI files missing: {missing}"]
    for f in PKI_FILES + ("crl.pem", "revocations.json", "clients.json"):
        if view.exists(f"{secrets}/{f}") and view.mode(f"{secrets}/{f}") != 0o600:
            findings.append(f"{name}: {f} has mode {oct(view.mode(f'{secrets}/{f}'))}")
    ca, cert = view.path(f"{secrets}/ca.crt"), view.path(f"{secrets}/server.crt")
    r = openssl("verify", "-CAfile", ca, cert)
    if r.returncode != 0:
        findings.append(f"{name}: openssl verify of server.crt: {r.stdout.strip()} {r.stderr.strip()}")
    for stem in ("ca", "server"):
        cert_key = public_key("x509", view.path(f"{secrets}/{stem}.crt"))
        if cert_key is None or cert_key != public_key("pkey", view.path(f"{secrets}/{stem}.key")):
            findings.append(f"{name}: {stem}.key is not the key of {stem}.crt")
    revocations = view.json(f"{secrets}/revocations.json")
    if revocations is None or not view.exists(f"{secrets}/crl.pem"):
        return findings + [f"{name}: revocations.json present={revocations is not None}, "
                           f"crl.pem present={view.exists(f'{secrets}/crl.pem')}"]
    r = openssl("crl", "-in", view.path(f"{secrets}/crl.pem"), "-CAfile", ca, "-noout")
    if r.returncode != 0 or "verify OK" not in r.stdout + r.stderr:
        findings.append(f"{name}: crl.pem is not signed by the CA: {r.stderr.strip()}")
    stored = {serial_form(row["serial"]) for row in revocations}
    listed = crl_serials(view, secrets)
    if listed != stored:
        findings.append(f"{name}: crl.pem lists {sorted(listed) if listed is not None else 'nothing readable'}, "
                        f"revocations.json has {sorted(stored)}")
    return findings


def server_findings(box, view, name):
    """The server's state after start-up, its clients (name: serial), its
    revoked serials, and every way in which it is neither whole nor wholly
    absent."""
    key = f"openvpn--{name}"
    record = view.json(f"{VPN_DIR}/servers/{key}.json")
    secrets = f"{SECRETS}/{key}"
    provider = f"{SERVER_DIR}/{name}.conf"
    unit = box.unit(f"openvpn-server@{name}.service")
    running = (unit["active"] == "active", unit["enabled"])
    if record is None:
        # Its files are stray_findings'.
        left = [f"{name}: running or enabled unit without a server record"] if any(running) else []
        return ("absent", {}, set()), left
    findings = pki_findings(view, name, secrets)
    clients = view.json(f"{secrets}/clients.json")
    if clients is None:
        findings.append(f"{name}: no clients.json")
        clients = []
    by_name = {c["name"]: serial_form(c["serial"]) for c in clients}
    revoked = {serial_form(r["serial"]) for r in view.json(f"{secrets}/revocations.json") or []}
    for client, serial in sorted(by_name.items()):
        if not view.exists(f"{secrets}/client-{client}.profile"):
            findings.append(f"{name}: listed client {client} has no profile")
        if serial in revoked:
            # The list offers a client whose certificate the server refuses.
            findings.append(f"{name}: listed client {client} has a revoked certificate ({serial})")
    for entry in view.listdir(secrets):
        m = re.fullmatch(r"client-(.+)\.profile", entry)
        if m and m.group(1) not in by_name:
            findings.append(f"{name}: profile {entry} of a client the list does not have")
    text = view.read(provider)
    if text is None or f"\nport {record['input']['listen_port']}\n" not in "\n" + text:
        findings.append(f"{name}: provider file missing or not the record's")
    elif f"crl-verify {secrets}/crl.pem\n" not in text:
        findings.append(f"{name}: the provider file does not check the revocation list")
    enabled = record["enabled"]
    if running != (enabled, enabled):
        findings.append(f"{name}: unit (active, enabled) is {running}, the record says enabled={enabled}")
    return ("enabled" if enabled else "disabled", by_name, revoked), findings


def uplink_findings(box, view, name):
    record_path = f"{VPN_DIR}/tunnels/openvpn--{name}.json"
    record, auth = view.json(record_path), record_path + ".auth"
    provider = f"{CLIENT_DIR}/{name}.conf"
    unit = box.unit(f"openvpn-client@{name}.service")
    running = (unit["active"] == "active", unit["enabled"])
    if record is None:
        return "absent", [f"{name}: running or enabled unit without an uplink record"] if any(running) else []
    findings = []
    if record.get("auth_username") or record.get("auth_password"):
        if not view.exists(auth):
            findings.append(f"{name}: the record has credentials, {auth} is missing")
        else:
            if view.mode(auth) != 0o600:
                findings.append(f"{name}: credential file mode {oct(view.mode(auth))}")
            if view.read(auth) != f"{record['auth_username']}\n{record['auth_password']}\n":
                findings.append(f"{name}: the credential file is not the record's")
    text = view.read(provider)
    if text is None:
        findings.append(f"{name}: no provider file")
    elif f"auth-user-pass {auth}" not in text.splitlines():
        findings.append(f"{name}: the provider file does not name the credential file")
    enabled = record["enabled"]
    if running != (enabled, enabled):
        findings.append(f"{name}: unit (active, enabled) is {running}, the record says enabled={enabled}")
    return ("enabled" if enabled else "disabled"), findings


def stray_findings(view):
    """Files of no server or uplink, and temporaries, anywhere the manager
    writes."""
    findings = []
    servers = {n[:-5] for n in view.listdir(f"{VPN_DIR}/servers") if n.endswith(".json")}
    for entry in view.listdir(SECRETS):
        if not entry.startswith(".") and entry not in servers:
            findings.append(f"{SECRETS}/{entry} without a server record, holding {view.listdir(f'{SECRETS}/{entry}')}")
    tunnels = view.listdir(f"{VPN_DIR}/tunnels")
    for entry in tunnels:
        if entry.endswith(".json.auth") and entry[:-5] not in tunnels:
            findings.append(f"{VPN_DIR}/tunnels/{entry} without an uplink record")
    uplinks = {n[:-5] for n in tunnels if n.endswith(".json")}
    # A server's file names a PKI that is gone, an uplink's holds its
    # client key; and while either is there, a new one of that name is
    # refused.
    for directory, have in ((SERVER_DIR, servers), (CLIENT_DIR, uplinks)):
        for entry in view.listdir(directory):
            if entry.endswith(".conf") and "openvpn--" + entry[:-5] not in have:
                findings.append(f"{directory}/{entry} without a record")
    for top in WRITTEN_DIRS:
        for directory, dirs, files in os.walk(view.path(top)):
            for entry in dirs + files:
                if entry.startswith("."):
                    findings.append(f"temporary left: {os.path.join(directory, entry)[len(view.root):]}")
    return findings


def look(box, view):
    world, findings = {}, stray_findings(view)
    for kind, name in TARGETS:
        world[name], found = (server_findings if kind == "server" else uplink_findings)(box, view, name)
        findings += found
    return world, findings


# --- what is asked ---------------------------------------------------------

def state_of(found):
    """"absent", "disabled" or "enabled", for a server's or an uplink's entry."""
    return found[0] if isinstance(found, tuple) else found


def next_change(kind, name, world, rng, uplink_text):
    """(operation, request, timing class) for the next change of `name`."""
    if kind == "uplink":
        state = world[name]
        if state == "absent":
            return "create", openvpn_body(name, uplink_text), "uplink-create"
        if state == "enabled" or rng.random() < 0.75:
            enable = state == "disabled"
            return ("toggle", {"name": name, "transport": "openvpn", "enabled": enable},
                    "uplink-enable" if enable else "uplink-disable")
        return "delete", {"name": name, "transport": "openvpn"}, "uplink-delete"
    state, clients, _ = world[name]
    if state == "absent":
        return "server-create", server_body(name), "server-create"
    free = sorted(set(CLIENTS) - set(clients))
    # Issue and revoke are the changes under test; toggles and deletion
    # give revokes on a running server and new creations.
    kinds = ["issue"] * 3 * bool(free) + ["revoke"] * 3 * bool(clients) + ["toggle"] + \
        ["delete"] * (state == "disabled")
    change = rng.choice(kinds)
    if change == "issue":
        return "client-issue", client_ref(name, rng.choice(free)), "issue"
    if change == "revoke":
        return "client-revoke", client_ref(name, rng.choice(sorted(clients))), f"revoke-{state}"
    if change == "toggle":
        enable = state == "disabled"
        return ("server-toggle", {"name": name, "transport": "openvpn", "enabled": enable},
                "server-enable" if enable else "server-disable")
    return "server-delete", {"name": name, "transport": "openvpn"}, "server-delete"


def outcome_findings(operation, request, name, before, after, status, reply):
    """What a change that ran to its end must have left after start-up: a
    reported success stays; a refusal is a fault in itself, since every
    change asked is one the state before allows."""
    if status != 0:
        return [f"{name}: {operation} ran to its end and failed (exit {status}): {reply}"]
    found = state_of(after[name])
    if operation in ("server-create", "create"):
        wanted = "disabled"
    elif operation in ("server-delete", "delete"):
        wanted = "absent"
    elif operation in ("server-toggle", "toggle"):
        wanted = "enabled" if request["enabled"] else "disabled"
    else:
        client, clients = request["client_name"], after[name][1]
        if operation == "client-issue" and client not in clients:
            return [f"{name}: client {client} issued, then missing from the list"]
        if operation == "client-revoke" and client in clients:
            return [f"{name}: client {client} revoked, then still listed"]
        if operation == "client-revoke" and before[name][1][client] not in after[name][2]:
            # Not in revocations.json, so not in the checked revocation list.
            return [f"{name}: client {client} revoked, its serial {before[name][1][client]} not revoked"]
        return []
    return [] if found == wanted else [f"{name}: {operation} succeeded, then found {found}"]


# --- the suite ----------------------------------------------------------------

def calibrate(driver, uplink_text):
    """How long each kind of change takes here when nothing kills it, timed
    once over a server's and the uplink's whole life."""
    longest = {}
    steps = [
        ("server-create", server_body("os1"), "server-create"),
        ("client-issue", client_ref("os1", "c1"), "issue"),
        ("client-issue", client_ref("os1", "c2"), "issue"),
        ("client-revoke", client_ref("os1", "c1"), "revoke-disabled"),
        ("server-toggle", {"name": "os1", "transport": "openvpn", "enabled": True}, "server-enable"),
        ("client-revoke", client_ref("os1", "c2"), "revoke-enabled"),
        ("server-toggle", {"name": "os1", "transport": "openvpn", "enabled": False}, "server-disable"),
        ("server-delete", {"name": "os1", "transport": "openvpn"}, "server-delete"),
        ("create", openvpn_body(UPLINK, uplink_text), "uplink-create"),
        ("toggle", {"name": UPLINK, "transport": "openvpn", "enabled": True}, "uplink-enable"),
        ("toggle", {"name": UPLINK, "transport": "openvpn", "enabled": False}, "uplink-disable"),
        ("delete", {"name": UPLINK, "transport": "openvpn"}, "uplink-delete"),
    ]
    for operation, request, timing in steps:
        longest[timing] = max(longest.get(timing, 0.0), driver.ok(operation, request))
    return longest


def test_a_killed_manager_leaves_no_secret_without_its_owner_and_every_pki_whole(sandbox, gatewayd, tmp_path):
    binary = vpnctl_path()
    pki = PKI(tmp_path / "pki").issue("server", "serverAuth").issue("client", "clientAuth")
    endpoint_server(sandbox, pki, tmp_path, "up1")
    uplink_text = inline_client(pki, UP1)
    driver = Driver(sandbox, binary, tmp_path)
    rng = random.Random(CRASH_SEED)
    longest = calibrate(driver, uplink_text)
    view = View(sandbox)
    try:
        world, findings = look(sandbox, view)
        assert not findings, "after the timed changes\n" + "\n".join(findings)
        for round_ in range(CRASH_ROUNDS):
            kind, name = rng.choice(TARGETS)
            operation, request, timing = next_change(kind, name, world, rng, uplink_text)
            # Kill points spread over a little more than the longest run
            # seen of this kind, so that some land after its end too.
            delay = rng.uniform(0, 1.2 * longest[timing])
            took, status, reply = driver.run(operation, request, kill_after=delay)
            if took is not None:
                longest[timing] = max(longest[timing], took)
            state = state_of(world[name])
            shown = {k: v for k, v in request.items() if k not in ("config_text", "manual")}
            context = (f"seed {CRASH_SEED}, round {round_}: {operation} {json.dumps(shown)} of {name} "
                       f"({state}), " + (f"ended by itself after {took:.3f}s" if took is not None
                                         else f"killed {delay:.3f}s after vpnctl started"))
            start_up(sandbox, gatewayd, context)
            after, findings = look(sandbox, view)
            if took is not None:
                findings += outcome_findings(operation, request, name, world, after, status, reply)
            assert not findings, context + "\n" + "\n".join(findings)
            world = after
    finally:
        view.close()

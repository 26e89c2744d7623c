"""State of a simulated router, shared by the simrouter command and the
simulated programs (systemctl, awg, wg, awg-quick, wg-quick, journalctl).

Everything lives in the sandbox's state directory: the host sees it as
DIR/state, the sandbox as /run/simrouter. Files are small JSON documents
written atomically, so that a reader never sees half a write; the journal
is the exception, one append-only file of stamped lines per unit.
"""

import base64
import ctypes
import json
import os
import re
import signal
import subprocess
import tempfile
import time

STATE = os.environ.get("SIMROUTER_STATE", "/run/simrouter")

# Unit templates that run a tunnel from a configuration file, and where each
# one reads it. AWG2 is served by two templates: the router's own unit when it
# is installed, awg-quick@ otherwise.
TUNNEL_TEMPLATES = {
    "velmor-awg-v3@": "/etc/amnezia/amneziawg-v3",
    "velmor-awg-v2-userspace@": "/etc/amnezia/amneziawg",
    "awg-quick@": "/etc/amnezia/amneziawg",
    "wg-quick@": "/etc/wireguard",
}
# The tool that lists a template's tunnels in `show all`: awg the AmneziaWG
# ones, wg the WireGuard ones, as each talks to its own kernel module.
TOOL_OF_TEMPLATE = {
    "velmor-awg-v3@": "awg",
    "velmor-awg-v2-userspace@": "awg",
    "awg-quick@": "awg",
    "wg-quick@": "wg",
}
UNIT_DIR = "/usr/lib/systemd/system"
NAME_RE = re.compile(r"^[a-zA-Z0-9_=+.-]{1,15}$")
# Units that run the real openvpn, and the directory each one starts in and
# reads <name>.conf from, as Debian's units do.
OPENVPN_TEMPLATES = {
    "openvpn-client@": "/etc/openvpn/client",
    "openvpn-server@": "/etc/openvpn/server",
}
# The PPP units: the kernel has no PPP, so these are simulated whole.
PPP_CLIENT_TEMPLATES = {"velmor-pptp-client@": "pptp", "velmor-l2tp-client@": "l2tp"}
PPP_SERVER_TEMPLATES = {"velmor-pptp-server@": "pptp", "velmor-l2tp-server@": "l2tp"}
# Where the gateway, at its default state directory, leaves the files that
# the PPP units read.
GATEWAY_VPN_DIR = "/var/lib/velmor-awg-gateway/vpn"


def path(*parts):
    return os.path.join(STATE, *parts)


def load(rel, default):
    try:
        with open(path(rel)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(rel, value):
    target = path(rel)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".tmp-")
    with os.fdopen(fd, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
    os.rename(tmp, target)


def sandbox():
    """What `simrouter up` recorded: namespace names and host addresses."""
    return load("sandbox.json", {})


# --- knobs -----------------------------------------------------------------

def knobs():
    return load("knobs.json", {})


def set_knob(update):
    k = knobs()
    update(k)
    save("knobs.json", k)


def take_fail_once(program, args):
    """True (and the knob spent) when a fail-once knob matches this call."""
    k = knobs()
    pending = k.get("fail_once", [])
    for i, entry in enumerate(pending):
        if entry["program"] == program and args[:len(entry["args"])] == entry["args"]:
            del pending[i]
            save("knobs.json", k)
            return True
    return False


# --- X25519, for the public key of a PrivateKey ------------------------------

_P = 2 ** 255 - 19
_A24 = 121665


def x25519_public(private32):
    """RFC 7748 scalar multiplication of the base point 9."""
    k = bytearray(private32)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    scalar = int.from_bytes(k, "little")
    x1, x2, z2, x3, z3, swap = 9, 1, 0, 9, 1, 0
    for t in reversed(range(255)):
        bit = (scalar >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = (x2 + z2) % _P, (x2 - z2) % _P
        aa, bb = a * a % _P, b * b % _P
        e = (aa - bb) % _P
        c, d = (x3 + z3) % _P, (x3 - z3) % _P
        da, cb = d * a % _P, c * b % _P
        x3 = (da + cb) ** 2 % _P
        z3 = x1 * (da - cb) ** 2 % _P
        x2 = aa * bb % _P
        z2 = e * (aa + _A24 * e) % _P
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, _P - 2, _P) % _P).to_bytes(32, "little")


def decode_key(text):
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError:
        return None
    return raw if len(raw) == 32 else None


def public_key(private_b64):
    return base64.b64encode(x25519_public(decode_key(private_b64))).decode()


# --- configuration files ----------------------------------------------------

class ConfigError(Exception):
    pass


def parse_config(text):
    """Parses a WireGuard-family file into its interface and peers, refusing
    what the tools would refuse."""
    interface, peers, section = {}, [], None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            name = line.strip("[]").strip().lower()
            if not line.endswith("]") or name not in ("interface", "peer"):
                raise ConfigError(f"line {number}: unknown section {line}")
            section = name
            if section == "peer":
                peers.append({})
            continue
        key, eq, value = line.partition("=")
        if not eq or not re.match(r"^[A-Za-z0-9_]+$", key.strip()):
            raise ConfigError(f"line {number}: not a key = value line")
        if section is None:
            raise ConfigError(f"line {number}: key outside a section")
        target = interface if section == "interface" else peers[-1]
        target[key.strip().lower()] = value.strip()
    check_config(interface, peers)
    return interface, peers


def check_config(interface, peers):
    if "privatekey" not in interface or decode_key(interface["privatekey"]) is None:
        raise ConfigError("Interface needs a valid PrivateKey")
    port = interface.get("listenport")
    if port is not None and not (port.isdigit() and 0 <= int(port) <= 65535):
        raise ConfigError(f"invalid ListenPort {port}")
    if fwmark(interface.get("fwmark", "off")) is None:
        raise ConfigError(f"invalid FwMark {interface['fwmark']}")
    for address in split_list(interface.get("address", "")):
        if not re.match(r"^[0-9a-fA-F:.]+(/\d{1,3})?$", address):
            raise ConfigError(f"invalid Address {address}")
    for peer in peers:
        if decode_key(peer.get("publickey", "")) is None:
            raise ConfigError("Peer needs a valid PublicKey")


def fwmark(value):
    """The number of a FwMark ("off", decimal or 0x hex; 0 when off), None
    when the tools would refuse it."""
    if value == "off":
        return 0
    if not re.fullmatch(r"0[xX][0-9a-fA-F]{1,8}|[0-9]{1,10}", value):
        return None
    mark = int(value, 16) if value[:2].lower() == "0x" else int(value)
    return mark if mark <= 0xFFFFFFFF else None


def split_list(value):
    return [v.strip() for v in value.split(",") if v.strip()]


# --- units and tunnels ------------------------------------------------------

def split_unit(unit):
    """("velmor-awg-v3@", "home") for "velmor-awg-v3@home.service"."""
    m = re.match(r"^([A-Za-z0-9_.-]+@)([^/@]*)\.service$", unit)
    return (m.group(1), m.group(2)) if m else (None, None)


def unit_state(unit):
    return load(os.path.join("units", unit + ".json"), {"active": "inactive", "enabled": False})


def save_unit(unit, state):
    save(os.path.join("units", unit + ".json"), state)


def tunnel(name):
    return load(os.path.join("tunnels", name + ".json"), None)


def tunnel_names():
    """The running tunnels, sorted by name as `show all` lists them."""
    try:
        return sorted(f[:-5] for f in os.listdir(path("tunnels")) if f.endswith(".json"))
    except FileNotFoundError:
        return []


def save_tunnel(name, record):
    save(os.path.join("tunnels", name + ".json"), record)


def drop_tunnel(name):
    try:
        os.remove(path("tunnels", name + ".json"))
    except FileNotFoundError:
        pass


def now():
    return int(time.time())


# --- the journal ------------------------------------------------------------
#
# journal/<unit>.log holds what a unit wrote, a line each: the Unix time in
# seconds with a fraction, a space, the text. Writers append whole lines in
# one write, so that a reader finds at most an unfinished last line, which it
# skips.

UNIT_RE = re.compile(r"^[A-Za-z0-9_.@=+:-]{1,200}$")


def journal_file(unit):
    if not UNIT_RE.match(unit) or unit.startswith("."):
        raise ValueError(f"bad unit name {unit!r}")
    return path("journal", unit + ".log")


def journal_write(unit, *lines):
    target = journal_file(unit)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    stamp = f"{time.time():.6f}"
    text = "".join(f"{stamp} {line.rstrip()}\n" for entry in lines for line in entry.split("\n"))
    fd = os.open(target, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def journal_lines(unit, since=None):
    """The texts the unit wrote at or after the Unix time `since` (all when
    None), oldest first."""
    try:
        with open(journal_file(unit), "rb") as f:
            data = f.read().decode(errors="replace")
    except FileNotFoundError:
        return []
    found = []
    for entry in data.split("\n")[:-1]:
        stamp, _, text = entry.partition(" ")
        try:
            at = float(stamp)
        except ValueError:
            continue
        if since is None or at >= since:
            found.append(text)
    return found


# --- processes a running tunnel keeps ----------------------------------------
#
# A unit leaves processes behind: one that holds the UDP socket of the
# tunnel's ListenPort, and for a server one that keeps the namespace of its
# client host alive. Each is recorded in running/<tunnel>.json as soon as it
# exists, by pid and start time so that a recycled pid is never mistaken for
# it, so that stop and `simrouter down` end it even after a crash.

CLONE_NEWNET = 0x40000000


def running(name):
    return load(os.path.join("running", name + ".json"), {})


def save_running(name, record):
    save(os.path.join("running", name + ".json"), record)


def drop_running(name):
    try:
        os.remove(path("running", name + ".json"))
    except FileNotFoundError:
        pass


def all_running():
    try:
        names = sorted(f[:-5] for f in os.listdir(path("running")) if f.endswith(".json"))
    except FileNotFoundError:
        return {}
    return {n: running(n) for n in names}


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def process_alive(pid):
    """Running, as opposed to gone or a zombie waiting for its parent."""
    try:
        return _stat_fields(pid)[0] != "Z"
    except (OSError, IndexError):
        return False


def process_record(pid):
    return {"pid": pid, "start": _stat_fields(pid)[19]}


def is_process(record):
    """True while the recorded process itself (not a later holder of its
    pid) still runs."""
    try:
        fields = _stat_fields(record["pid"])
    except (OSError, IndexError, KeyError):
        return False
    return fields[0] != "Z" and fields[19] == record.get("start")


def netns_id(pid):
    st = os.stat(f"/proc/{pid}/ns/net")
    return [st.st_dev, st.st_ino]


def netns_members(ns_id):
    """Every process whose network namespace is ns_id ([dev, inode])."""
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                st = os.stat(f"/proc/{entry}/ns/net")
            except OSError:
                continue
            if [st.st_dev, st.st_ino] == list(ns_id):
                found.add(int(entry))
    return found


def end_processes(pids, timeout=5.0):
    """SIGKILL, then wait until each is gone or a zombie: by then its
    sockets are closed and its namespaces released."""
    pids = set(pids)
    for pid in list(pids):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pids.discard(pid)
    deadline = time.monotonic() + timeout
    while pids and time.monotonic() < deadline:
        pids = {p for p in pids if process_alive(p)}
        time.sleep(0.01)
    return not pids


# Keys of a running record that name a process it keeps: a listener, a
# client host's keeper, a unit's main process and the one that carries its
# output to the journal.
KEPT_PROCESSES = ("listener", "client", "daemon", "pump")


def end_kept(record):
    """Ends what a running record keeps (running/<tunnel>.json, or
    running/<unit>.json for the units that run a program): its processes,
    and the client host with every process that was started inside it."""
    pids = set()
    for key in KEPT_PROCESSES:
        if is_process(record.get(key) or {}):
            pids.add(record[key]["pid"])
    client = record.get("client") or {}
    # Only while the keeper lives is the namespace's inode surely its own:
    # a freed one may be reused by another namespace.
    if client.get("pid") in pids:
        pids |= netns_members(client["netns"])
    pids.discard(os.getpid())
    return end_processes(pids)


def spawn_keeper(fds=(), own_netns=False):
    """A process that only holds things open: the given descriptors, and with
    own_netns a network namespace of its own. It is detached from the
    caller's session and output, so that a caller that waits for the end of
    its child's output (the daemon's command runner) is not held up."""
    libc = ctypes.CDLL(None, use_errno=True)

    def unshare_net():
        if libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare of the network namespace failed")

    proc = subprocess.Popen(["sleep", "infinity"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, pass_fds=tuple(fds), start_new_session=True,
                            preexec_fn=unshare_net if own_netns else None)
    # Popen returns once sleep runs, so the namespace exists by now.
    record = process_record(proc.pid)
    if own_netns:
        record["netns"] = netns_id(proc.pid)
    return record

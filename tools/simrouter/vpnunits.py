"""The OpenVPN and PPP units of the simulated router, for its systemctl.

openvpn-client@NAME and openvpn-server@NAME run the real /usr/sbin/openvpn
on /etc/openvpn/<client|server>/NAME.conf, in that directory, in the
router's namespaces, as Debian's units do. The process runs on after
systemctl returns (the start does not wait for the tunnel: a unit whose
server refuses it fails later, as its journal tells). Its output goes to
the unit's journal through journal-pump, which is its parent and so also
writes systemd's lines when it exits. The unit is active while the process
lives and failed once it has exited on its own.

The kernel has no PPP, so velmor-pptp-client@NAME and velmor-l2tp-client@NAME
are simulated whole. They read the provider file the gateway writes,
/var/lib/velmor-awg-gateway/vpn/client-providers/<pptp|l2tp>/NAME.conf
(JSON: endpoint, username, password, for L2TP preshared_key, routes, dns),
refuse one that is malformed, untrusted or missing, and otherwise bring up
an interface
named NAME: a veth whose far end lies in the endpoint host that owns the
endpoint's address, with the point-to-point addresses a PPP server hands
out (the router's end 10.62.N.2 with peer 10.62.N.1, N the lowest index no
other running PPP uplink holds). As pppd does under systemd, every failure
shows after a successful start: the unit fails, its journal says why and no
interface comes up. An endpoint that is no sandbox host's address is
unreachable, a host name is unknown; the ppp-fail knob makes the server
refuse the credentials, be unreachable or never answer.

velmor-pptp-server@NAME and velmor-l2tp-server@NAME read the provider
directory
/var/lib/velmor-awg-gateway/vpn/server-secrets/<pptp|l2tp>--NAME/provider/,
refuse to start without its chap-secrets and ppp-options, and while they
run hold open in the router what pptpd (TCP 1723) or strongSwan and xl2tpd
(UDP 500, 4500 and 1701) would, so that `ss` lists them.

What each unit keeps is recorded in running/<unit>.json, so that stop and
`simrouter down` end it.
"""

import ipaddress
import json
import os
import re
import signal
import socket
import stat
import subprocess
import time

import simstate

HERE = os.path.dirname(os.path.realpath(__file__))
OPENVPN = "/usr/sbin/openvpn"
PUMP = os.path.join(HERE, "journal-pump")
PPP_PORTS = {"pptp": 1723, "l2tp": 1701}
PROVIDER_KEYS = {"dns", "endpoint", "password", "preshared_key", "routes", "username"}
# How long a stopped openvpn may take to close its tunnel before it is
# killed, as systemd's stop timeout but shorter.
STOP_GRACE = 5.0


class ProviderError(Exception):
    """A PPP provider file or directory that the unit refuses."""


def handles(template):
    return (template in simstate.OPENVPN_TEMPLATES or template in simstate.PPP_CLIENT_TEMPLATES
            or template in simstate.PPP_SERVER_TEMPLATES)


def description(template, name):
    if template == "openvpn-client@":
        return f"OpenVPN tunnel for {name}"
    if template == "openvpn-server@":
        return f"OpenVPN service for {name}"
    transport = (simstate.PPP_CLIENT_TEMPLATES.get(template) or simstate.PPP_SERVER_TEMPLATES[template]).upper()
    side = "uplink" if template in simstate.PPP_CLIENT_TEMPLATES else "server"
    return f"{transport} {side} {name}"


def alive(template, unit):
    """False once the process or sockets an active unit keeps are gone:
    systemd then reports it failed. The PPP uplinks keep only an
    interface, so their recorded state stands."""
    record = simstate.running(unit)
    if template in simstate.OPENVPN_TEMPLATES:
        return simstate.is_process(record.get("daemon") or {})
    if template in simstate.PPP_SERVER_TEMPLATES:
        return simstate.is_process(record.get("listener") or {})
    return True


def start(template, name, unit):
    """Starts the unit; returns the state it is in afterwards ("active",
    or "failed" for a PPP uplink that failed after starting). Raises
    ConfigError, with nothing left behind, when the start itself fails."""
    stop(template, name, unit, quiet=True)
    simstate.journal_write(unit, f"Starting {description(template, name)}...")
    try:
        if template in simstate.OPENVPN_TEMPLATES:
            return start_openvpn(template, name, unit)
        if template in simstate.PPP_CLIENT_TEMPLATES:
            return start_ppp_client(simstate.PPP_CLIENT_TEMPLATES[template], name, unit)
        return start_ppp_server(simstate.PPP_SERVER_TEMPLATES[template], name, unit)
    except (OSError, ValueError, ProviderError, subprocess.SubprocessError) as e:
        stop(template, name, unit, quiet=True)
        simstate.journal_write(unit, f"{unit}: Failed with result 'exit-code'.",
                               f"Failed to start {description(template, name)}.")
        raise simstate.ConfigError(str(e))


def stop(template, name, unit, quiet=False):
    record = simstate.running(unit)
    if not record:
        return
    if not quiet:
        simstate.journal_write(unit, f"Stopping {description(template, name)}...")
    if template in simstate.OPENVPN_TEMPLATES:
        stop_openvpn(unit, record)
    elif template in simstate.PPP_CLIENT_TEMPLATES:
        ppp = record.get("ppp") or {}
        if ppp:
            subprocess.run(["/usr/sbin/ip", "link", "del", ppp["interface"]], capture_output=True)
            simstate.journal_write(unit, "pppd: Terminating on signal 15", "pppd: Connection terminated.",
                                   "pppd: Exit.")
    simstate.end_kept(record)
    simstate.drop_running(unit)
    if not quiet:
        simstate.journal_write(unit, f"Stopped {description(template, name)}.")


# --- OpenVPN ----------------------------------------------------------------

def openvpn_command(template, name):
    directory = simstate.OPENVPN_TEMPLATES[template]
    conf = os.path.join(directory, name + ".conf")
    if template == "openvpn-client@":
        return directory, [OPENVPN, "--suppress-timestamps", "--nobind", "--config", conf]
    # RuntimeDirectory=openvpn-server of Debian's unit.
    os.makedirs("/run/openvpn-server", mode=0o755, exist_ok=True)
    return directory, [OPENVPN, "--status", f"/run/openvpn-server/status-{name}.log", "--status-version", "2",
                       "--suppress-timestamps", "--config", conf]


def start_openvpn(template, name, unit):
    directory, command = openvpn_command(template, name)
    # Detached from systemctl's session and output: the caller that waits for
    # the end of systemctl's output (the manager's command runner) returns.
    pump = subprocess.Popen([PUMP, unit, "--", *command], cwd=directory, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    record = {"pump": simstate.process_record(pump.pid)}
    simstate.save_running(unit, record)
    with pump.stdout:
        daemon = json.loads(pump.stdout.readline() or "null")
    if not daemon:
        raise ProviderError(f"{OPENVPN} could not be started")
    record["daemon"] = daemon
    simstate.save_running(unit, record)
    return "active"


def wait_gone(record, timeout):
    deadline = time.monotonic() + timeout
    while simstate.is_process(record) and time.monotonic() < deadline:
        time.sleep(0.02)


def stop_openvpn(unit, record):
    """SIGTERM first, as systemd stops a unit: openvpn then closes its
    tunnel and says so in the journal."""
    daemon = record.get("daemon") or {}
    if simstate.is_process(daemon):
        simstate.save_running(unit, {**record, "stopping": True})
        try:
            os.kill(daemon["pid"], signal.SIGTERM)
        except ProcessLookupError:
            pass
        wait_gone(daemon, STOP_GRACE)
    # The pump ends with the output it carries, after the exit lines.
    wait_gone(record.get("pump") or {}, 1.0)


# --- PPP uplinks ------------------------------------------------------------

def provider_path(transport, name):
    return os.path.join(simstate.GATEWAY_VPN_DIR, "client-providers", transport, name + ".conf")


def trusted_file(path):
    """The text of a file that holds secrets: a regular file of this user
    that nobody else may change."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        raise ProviderError(f"{path}: no such file")
    except OSError as e:
        raise ProviderError(f"{path}: {e.strerror}")
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode) or st.st_mode & 0o022 or st.st_uid != os.geteuid():
            raise ProviderError(f"{path}: not a regular file of root that only root may change")
        return f.read(262145).decode(errors="replace")


def split_endpoint(endpoint):
    m = re.fullmatch(r"\[([0-9A-Fa-f:.]+)\]:(\d{1,5})|([^:\s\[\]]+):(\d{1,5})", endpoint)
    if not m:
        raise ProviderError("endpoint is not host:port")
    host, port = (m.group(1), m.group(2)) if m.group(1) else (m.group(3), m.group(4))
    return host, int(port)


def read_provider(transport, name):
    """The provider file, checked as the provider program would before it
    starts pppd. Messages name keys, never their values: the file holds
    the password."""
    path = provider_path(transport, name)
    text = trusted_file(path)
    try:
        config = json.loads(text)
    except ValueError:
        raise ProviderError(f"{path}: not JSON")
    if not isinstance(config, dict):
        raise ProviderError(f"{path}: not a JSON object")
    unknown = sorted(set(config) - PROVIDER_KEYS)
    if unknown:
        raise ProviderError(f"{path}: unknown keys {', '.join(unknown)}")
    required = ["endpoint", "username", "password"] + (["preshared_key"] if transport == "l2tp" else [])
    for key in required:
        if not isinstance(config.get(key), str) or not config[key].strip():
            raise ProviderError(f"{path}: {key} missing or empty")
    for key in ("routes", "dns"):
        value = config.get(key)
        if value is not None and not (isinstance(value, list) and all(isinstance(v, str) for v in value)):
            raise ProviderError(f"{path}: {key} is not a list of strings")
    host, port = split_endpoint(config["endpoint"].strip())
    if port != PPP_PORTS[transport]:
        raise ProviderError(f"{path}: endpoint port {port} is not {transport}'s {PPP_PORTS[transport]}")
    return config, host


def far_host(host):
    """The network namespace of the sandbox host that owns the address."""
    for ns, addresses in simstate.sandbox().get("endpoint_hosts", {}).items():
        if host in addresses:
            return ns
    return None


def free_index(unit):
    taken = {r["ppp"]["index"] for u, r in simstate.all_running().items() if u != unit and r.get("ppp")}
    return next(n for n in range(256) if n not in taken)


def dial_lines(transport, name, host):
    """What the dialling programs write before PPP negotiates."""
    if transport == "pptp":
        return [f"pptp: anon log[main:pptp.c:333]: connecting to {host}:1723",
                "pptp: anon log[ctrlp_disp:pptp_ctrl.c:754]: Outgoing call established (call ID 0, peer's call ID 1)."]
    return [f"charon: 09[IKE] initiating Main Mode IKE_SA velmor-{name}[1] to {host}",
            f"charon: 09[IKE] IKE_SA velmor-{name}[1] established between 203.0.113.2...{host}",
            f"charon: 09[IKE] CHILD_SA velmor-{name}{{1}} established",
            f"xl2tpd: Connection established to {host}, 1701.  Local: 1, Remote: 1 (ref=0/0).",
            f"xl2tpd: Call established with {host}, Local: 1, Remote: 1, Serial: 1"]


def unreachable_lines(transport, host):
    if transport == "pptp":
        return ["pptp: anon fatal[open_inetsock:pptp_callmgr.c:329]: connect: No route to host"]
    return ["charon: 05[NET] error writing to socket: connect: No route to host",
            f"charon: 09[IKE] giving up after 0 retransmits to {host}"]


def failure_lines(transport, name, host, mode):
    """The journal of a dial that fails in `mode`: the lines that tell why,
    then pppd's and systemd's."""
    if mode == "unknown-host":
        dial = [f"pptp: anon fatal[open_inetsock:pptp_callmgr.c:329]: gethostbyname '{host}': Unknown host"
                if transport == "pptp" else f"xl2tpd: Host name lookup failed for {host}: Name or service not known"]
    elif mode == "unreachable":
        dial = unreachable_lines(transport, host)
    else:
        dial = [*dial_lines(transport, name, host), f"pppd: Using interface {name}",
                f"pppd: Connect: {name} <--> /dev/pts/0"]
        if mode == "auth":
            dial += ["pppd: MS-CHAP authentication failed: E=691 Authentication failure",
                     "pppd: CHAP authentication failed"]
        else:
            dial += ["pppd: LCP: timeout sending Config-Requests"]
    return dial + ["pppd: Connection terminated.", "pppd: Exit."]


def start_ppp_client(transport, name, unit):
    simstate.journal_write(unit, f"velmor-vpn-client-provider: {transport} uplink {name}")
    try:
        config, host = read_provider(transport, name)
    except ProviderError as e:
        simstate.journal_write(unit, f"velmor-vpn-client-provider: refused: {e}", *exit_failure(unit))
        return "failed"
    mode = simstate.knobs().get("ppp_failures", {}).get(unit)
    try:
        ipaddress.ip_address(host)
        far = far_host(host)
    except ValueError:
        mode, far = "unknown-host", None
    if far is None and mode is None:
        mode = "unreachable"
    if mode:
        simstate.journal_write(unit, "pppd: pppd 2.4.9 started by root, uid 0",
                               *failure_lines(transport, name, host, mode), *exit_failure(unit))
        return "failed"
    index = free_index(unit)
    local, peer = f"10.62.{index}.2", f"10.62.{index}.1"
    simstate.save_running(unit, {"ppp": {"index": index, "interface": name, "far": far}})
    subprocess.run(["/usr/sbin/ip", "link", "del", name], capture_output=True)
    # As the tunnels of the other units: both ends share one MAC address and
    # use no ARP, so that whatever is routed into the interface reaches the
    # endpoint host.
    mac = "02:" + ":".join(f"{b:02x}" for b in os.urandom(5))
    ip = lambda *args, ns=None: subprocess.run(["/usr/sbin/ip", *(["-n", ns] if ns else []), *args],
                                               capture_output=True, text=True, check=True)
    ip("link", "add", name, "address", mac, "mtu", "1400", "type", "veth", "peer", "name", name,
       "address", mac, "mtu", "1400", "netns", far)
    for ns, mine, theirs in ((None, local, peer), (far, peer, local)):
        ip("link", "set", name, "arp", "off", ns=ns)
        ip("link", "set", name, "addrgenmode", "none", ns=ns)
        ip("address", "add", mine, "peer", theirs, "dev", name, ns=ns)
        ip("link", "set", name, "up", ns=ns)
    simstate.journal_write(unit, "pppd: pppd 2.4.9 started by root, uid 0", *dial_lines(transport, name, host),
                           f"pppd: Using interface {name}", f"pppd: Connect: {name} <--> /dev/pts/0",
                           "pppd: CHAP authentication succeeded",
                           "pppd: MPPE 128-bit stateless compression enabled",
                           f"pppd: local  IP address {local}", f"pppd: remote IP address {peer}",
                           f"Started {description('velmor-' + transport + '-client@', name)}.")
    return "active"


def exit_failure(unit):
    return [f"{unit}: Main process exited, code=exited, status=1/FAILURE", f"{unit}: Failed with result 'exit-code'."]


# --- PPP servers ------------------------------------------------------------

def server_provider_dir(transport, name):
    return os.path.join(simstate.GATEWAY_VPN_DIR, "server-secrets", f"{transport}--{name}", "provider")


def setting(path, pattern, default):
    """The first match of `pattern` in a provider file, or `default`."""
    try:
        with open(path) as f:
            m = re.search(pattern, f.read(), re.M)
    except OSError:
        return default
    return m.group(1) if m else default


def server_sockets(transport, directory):
    """(type, address, port) of what the server's daemons listen on."""
    if transport == "pptp":
        listen = setting(os.path.join(directory, "pptpd.conf"), r"^listen\s+(\S+)\s*$", "0.0.0.0")
        try:
            ipaddress.IPv4Address(listen)
        except ValueError:
            raise ProviderError(f"pptpd.conf: listen {listen} is not an IPv4 address")
        return [(socket.SOCK_STREAM, listen, 1723)]
    port = setting(os.path.join(directory, "xl2tpd.conf"), r"^port\s*=\s*(\d{1,5})\s*$", "1701")
    return [(socket.SOCK_DGRAM, "0.0.0.0", 500), (socket.SOCK_DGRAM, "0.0.0.0", 4500),
            (socket.SOCK_DGRAM, "0.0.0.0", int(port))]


def start_ppp_server(transport, name, unit):
    directory = server_provider_dir(transport, name)
    missing = [f for f in ("chap-secrets", "ppp-options") if not os.path.isfile(os.path.join(directory, f))]
    if missing:
        simstate.journal_write(unit, f"{'pptpd' if transport == 'pptp' else 'xl2tpd'}: "
                                     f"{directory}: {' and '.join(missing)} missing")
        raise ProviderError(f"{' and '.join(missing)} missing in {directory}")
    wanted = server_sockets(transport, directory)
    sockets = []
    try:
        for kind, address, port in wanted:
            sock = socket.socket(socket.AF_INET, kind)
            sockets.append(sock)
            if kind == socket.SOCK_STREAM:
                # A listener's port is free again at once after a stop, as
                # for a daemon; UDP gets no such option, which would let a
                # second socket share a port that is taken.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind((address, port))
            except OSError as e:
                simstate.journal_write(unit, f"bind {address}:{port}: {e.strerror}")
                raise ProviderError(f"bind {address}:{port}: {e.strerror}")
            if kind == socket.SOCK_STREAM:
                sock.listen(16)
        simstate.save_running(unit, {"listener": simstate.spawn_keeper(fds=[s.fileno() for s in sockets])})
    finally:
        for sock in sockets:
            sock.close()
    if transport == "pptp":
        lines = ["pptpd: MGR: Manager process started", "pptpd: MGR: Maximum of 100 connections available"]
    else:
        lines = ["charon: 00[DMN] Starting IKE charon daemon (strongSwan 5.9.8)",
                 "charon: 00[CFG] loaded IKE secret for %any",
                 f"xl2tpd: Listening on IP address 0.0.0.0, port {wanted[-1][2]}"]
    simstate.journal_write(unit, *lines, f"Started {description('velmor-' + transport + '-server@', name)}.")
    return "active"

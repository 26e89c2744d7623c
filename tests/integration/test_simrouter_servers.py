"""Servers on the simulated router: a tunnel unit without peer endpoints
gets a client host of its own, a ListenPort is a real UDP socket in the
router, and each sandbox host counts what arrives on it."""

import json
import os
import subprocess

import pytest

from conftest import SIMROUTER, Sandbox, wait_for

SERVER = """[Interface]
Address = 10.8.0.1/24
ListenPort = {port}
PrivateKey = {private}
Table = off
Jc = 4

[Peer]
# alice
PublicKey = {alice}
PresharedKey = {psk}
AllowedIPs = 10.8.0.2/32

[Peer]
# bob
PublicKey = {bob}
AllowedIPs = 10.8.0.3/32
"""

UPLINK = """[Interface]
PrivateKey = {private}
Address = 10.7.0.2/32
Table = off

[Peer]
PublicKey = {alice}
Endpoint = 198.51.100.10:51820
AllowedIPs = 0.0.0.0/0
"""

UNIT = "velmor-awg-v3@office.service"
CONF = "/etc/amnezia/amneziawg-v3/office.conf"


def wg(*args, input=None):
    return subprocess.run(["/usr/bin/wg", *args], input=input, capture_output=True, text=True,
                          check=True).stdout.strip()


@pytest.fixture(scope="module")
def keys():
    private = wg("genkey")
    return {"private": private, "public": wg("pubkey", input=private), "psk": wg("genpsk"),
            "alice": wg("pubkey", input=wg("genkey")), "bob": wg("pubkey", input=wg("genkey"))}


def server_text(keys, port=51821):
    return SERVER.format(port=port, **keys)


def client(box, server, *command):
    return subprocess.run([SIMROUTER, "exec", str(box.dir), "--client", server, "--", *command],
                          capture_output=True, text=True, timeout=60)


def traffic(box, *hosts):
    r = subprocess.run([SIMROUTER, "traffic", str(box.dir), *hosts], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def router(box, *command):
    """A command in the router's network namespace alone: its kernel state
    is the same from outside the sandbox, and quicker to reach."""
    return subprocess.run(["nsenter", f"--net=/run/netns/{box.netns()}", *command], capture_output=True,
                          text=True)


def udp_ports(box):
    """Listening UDP ports as the daemon reads them from `ss -H -lun`."""
    lines = router(box, "ss", "-H", "-lun").stdout.splitlines()
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in lines if len(line.split()) >= 4}


def kept_pids(box, tunnel):
    """The processes a running tunnel keeps, from the sandbox's record."""
    with open(box.dir / "state" / "running" / f"{tunnel}.json") as f:
        return [entry["pid"] for entry in json.load(f).values()]


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def start_on_client(box, server):
    """A long command on a client host, returned once it runs there."""
    proc = subprocess.Popen([SIMROUTER, "exec", str(box.dir), "--client", server, "--", "sleep", "300"])

    def sleeping():
        with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
            return f.read().startswith(b"sleep\0") or proc.poll() is not None
    wait_for(sleeping, what="sleep on the client host")
    assert proc.poll() is None
    return proc


def client_addresses(box, server="office"):
    r = client(box, server, "ip", "-j", "address", "show", "dev", server)
    assert r.returncode == 0, r.stderr
    return inet(json.loads(r.stdout)[0])


def inet(link):
    return sorted(a["local"] for a in link["addr_info"] if a["family"] == "inet")


def test_server_unit_lifecycle(sandbox, keys):
    sandbox.write(CONF, server_text(keys))
    sandbox.run("systemctl", "start", UNIT)
    assert sandbox.run("systemctl", "is-active", UNIT).stdout == "active\n"

    link = json.loads(router(sandbox, "ip", "-j", "address", "show", "dev", "office").stdout)[0]
    assert inet(link) == ["10.8.0.1"] and link["addr_info"][0]["prefixlen"] == 24
    assert 51821 in udp_ports(sandbox)
    assert sandbox.run("awg", "show", "office", "listen-port").stdout == "51821\n"
    assert sandbox.run("awg", "show", "office", "public-key").stdout.strip() == keys["public"]

    assert client_addresses(sandbox) == ["10.8.0.2", "10.8.0.3"]
    routes = json.loads(client(sandbox, "office", "ip", "-j", "route", "show", "default").stdout)
    assert [(r["gateway"], r["dev"]) for r in routes] == [("10.8.0.1", "office")]
    # Either client reaches the server's address, each from its own address.
    for source in ("10.8.0.2", "10.8.0.3"):
        r = client(sandbox, "office", "ping", "-c", "1", "-W", "5", "-I", source, "10.8.0.1")
        assert r.returncode == 0, r.stdout + r.stderr
    # The client host is a host of its own, not the router.
    assert "wan0" not in client(sandbox, "office", "ip", "-br", "link").stdout

    # A restart reads the file again and frees what the old run held.
    before = kept_pids(sandbox, "office")
    without_bob = server_text(keys, port=51822).split("\n\n[Peer]\n# bob")[0] + "\n"
    sandbox.write(CONF, without_bob)
    sandbox.run("systemctl", "restart", UNIT)
    assert not any(running(p) for p in before)
    assert udp_ports(sandbox) & {51821, 51822} == {51822}
    assert client_addresses(sandbox) == ["10.8.0.2"]
    assert client(sandbox, "office", "ping", "-c", "1", "-W", "5", "10.8.0.1").returncode == 0
    # A server without clients yet is still a server, on an empty client host.
    sandbox.write(CONF, without_bob.split("\n\n[Peer]")[0] + "\n")
    sandbox.run("systemctl", "restart", UNIT)
    assert client_addresses(sandbox) == []
    assert 51822 in udp_ports(sandbox)

    pids = kept_pids(sandbox, "office")
    left = start_on_client(sandbox, "office")
    sandbox.run("systemctl", "stop", UNIT)
    assert router(sandbox, "ip", "link", "show", "dev", "office").returncode != 0
    assert 51822 not in udp_ports(sandbox)
    assert not any(running(p) for p in pids)
    # What ran on the client host goes with it.
    assert left.wait(10) != 0
    r = client(sandbox, "office", "true")
    assert r.returncode == 1 and "office is not running" in r.stderr


def test_an_uplink_listens_too_and_a_taken_port_fails_the_start(sandbox, keys):
    uplink = UPLINK.format(**keys).replace("Table = off", "Table = off\nListenPort = 51900")
    sandbox.write("/etc/amnezia/amneziawg-v3/home.conf", uplink)
    sandbox.run("systemctl", "start", "velmor-awg-v3@home.service")
    assert 51900 in udp_ports(sandbox)
    # An uplink's far end is still its endpoint host: it has no client host.
    assert sandbox.run("ip", "link", "show", "dev", "home", host="up1").returncode == 0
    assert client(sandbox, "home", "true").returncode == 1

    bad_allowed = server_text(keys).replace("10.8.0.3/32", "10.8.0.300/32")
    for text, why in ((server_text(keys, port=51900), "Unable to listen on UDP port 51900"),
                      (bad_allowed, "invalid AllowedIPs 10.8.0.300/32")):
        sandbox.write(CONF, text)
        r = sandbox.run("systemctl", "start", UNIT, check=False)
        assert r.returncode == 1 and why in r.stderr
        assert sandbox.run("systemctl", "is-active", UNIT, check=False).stdout == "failed\n"
        assert router(sandbox, "ip", "link", "show", "dev", "office").returncode != 0
        assert not (sandbox.dir / "state" / "running" / "office.json").exists()
        assert client(sandbox, "office", "true").returncode == 1
    # The failed starts neither took nor freed anyone's port.
    assert udp_ports(sandbox) & {51821, 51900} == {51900}


def test_traffic_shows_where_a_clients_packets_arrive(sandbox, keys):
    sandbox.write(CONF, server_text(keys))
    sandbox.write("/etc/amnezia/amneziawg-v3/home.conf", UPLINK.format(**keys))
    for unit in (UNIT, "velmor-awg-v3@home.service"):
        sandbox.run("systemctl", "start", unit)
    sandbox.run("ip", "route", "add", "192.0.2.0/24", "dev", "home")

    def arrived(seen, **match):
        return sum(r["packets"] for r in seen if all(r[k] == v for k, v in match.items()))

    # No reply comes back (the endpoint host has no route to the clients):
    # what matters is where the packets went.
    client(sandbox, "office", "ping", "-c", "2", "-i", "0.2", "-W", "0.5", "-I", "10.8.0.2", "192.0.2.10")
    seen = traffic(sandbox, "up1", "isp", "lan")
    assert arrived(seen["up1"], iface="home", proto="icmp", src="10.8.0.2", dst="192.0.2.10") == 2
    assert arrived(seen["isp"], dst="192.0.2.10") == 0
    assert arrived(seen["lan"], src="10.8.0.2") == 0
    # Without the route the router's default sends them out of its WAN.
    sandbox.run("ip", "route", "del", "192.0.2.0/24", "dev", "home")
    client(sandbox, "office", "ping", "-c", "1", "-W", "0.5", "192.0.2.10")
    seen = traffic(sandbox, "up1", "isp")
    assert arrived(seen["isp"], iface="wan0", src="10.8.0.2", dst="192.0.2.10") == 1
    assert arrived(seen["up1"], dst="192.0.2.10") == 2
    subprocess.run([SIMROUTER, "traffic", str(sandbox.dir), "--reset", "up1", "isp"], check=True)
    seen = traffic(sandbox, "up1", "isp")
    assert arrived(seen["up1"], dst="192.0.2.10") == arrived(seen["isp"], dst="192.0.2.10") == 0
    # The router's own ruleset stays the daemon's alone.
    assert "simrouter" not in sandbox.run("nft", "list", "ruleset").stdout


def test_refused_requests(sandbox):
    for args, why in (
        (["traffic", "router"], "no traffic count on router"),
        (["traffic", "--reset", "up3"], "no traffic count on up3"),
        (["exec", "--client", "nothere", "--", "true"], "nothere is not running"),
        (["exec", "--client", "../x", "--", "true"], "bad server name"),
    ):
        r = subprocess.run([SIMROUTER, args[0], str(sandbox.dir), *args[1:]], capture_output=True, text=True)
        assert r.returncode == 1 and why in r.stderr, args


def test_down_ends_a_running_server_and_its_clients(tmp_path, keys):
    box = Sandbox(tmp_path / "box").up()
    try:
        box.write(CONF, server_text(keys))
        box.run("systemctl", "start", UNIT)
        pids = kept_pids(box, "office")
        # Something left running on the client host, as after a crashed test.
        stray = start_on_client(box, "office")
    finally:
        box.down()
    assert stray.wait(10) != 0
    assert not any(running(p) for p in pids)
    assert not os.listdir(box.dir / "state" / "running")
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    with open(box.dir / "state" / "sandbox.json") as f:
        assert not any(n in names for n in json.load(f)["netns"].values())

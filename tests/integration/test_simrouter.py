"""The simulated router: the sandbox itself, the simulated unit and tunnel
tools, and the daemon running in it unmodified."""

import json
import os
import stat
import subprocess

import pytest

from conftest import SIMROUTER, Sandbox, request, wait_for


def netns_names():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f]


def test_up_exec_down_leave_nothing_behind(tmp_path):
    box = Sandbox(tmp_path / "box").up()
    try:
        with open(box.dir / "state" / "sandbox.json") as f:
            names = list(json.load(f)["netns"].values())
        assert all(n in netns_names() for n in names)
        links = json.loads(box.run("ip", "-j", "address", "show").stdout)
        addresses = {l["ifname"]: [a["local"] for a in l["addr_info"] if a["family"] == "inet"] for l in links}
        assert addresses["lo"] == ["127.0.0.1"]
        assert addresses["wan0"] == ["203.0.113.2"]
        assert addresses["lan0"] == ["192.168.10.1"]
        lan = json.loads(box.run("ip", "-j", "address", "show", "dev", "eth0", host="lan").stdout)
        assert lan[0]["addr_info"][0]["local"] == "192.168.10.100"
        sim_bin = os.path.join(os.path.dirname(SIMROUTER), "bin")
        assert box.run("sh", "-c", "command -v systemctl").stdout.strip() == os.path.join(sim_bin, "systemctl")
        assert any(str(tmp_path) in m for m in mount_points())
        with pytest.raises(subprocess.CalledProcessError):
            subprocess.run([SIMROUTER, "up", str(box.dir)], check=True, capture_output=True)
        inside = subprocess.Popen(box.exec_args("sleep", "300"))
        beside = subprocess.Popen([SIMROUTER, "exec", str(box.dir), "--host-network", "--", "sleep", "300"])
    finally:
        box.down()
    # Processes in the router and those with only its files are ended too.
    assert inside.wait(10) != 0 and beside.wait(10) != 0
    box.down()  # a second time is fine
    assert not any(str(tmp_path) in m for m in mount_points())
    assert not any(n in netns_names() for n in names)
    r = subprocess.run([SIMROUTER, "exec", str(box.dir), "--", "true"], capture_output=True, text=True)
    assert r.returncode == 1 and "no sandbox is up" in r.stderr


def test_standard_paths_are_private_to_the_sandbox(sandbox):
    sandbox.write("/etc/velmor/awg-gateway-web.conf", "reset_password = true\n")
    # Names of this run's own: the machine may have these directories, with
    # the gateway installed, but never what the sandbox made in them.
    mine = f"sandbox-{os.getpid()}"
    made = [f"/var/lib/velmor-awg-gateway/{mine}", f"/run/velmor/{mine}", f"/etc/amnezia/{mine}"]
    sandbox.run("mkdir", "-p", *made)
    assert sandbox.run("cat", "/etc/velmor/awg-gateway-web.conf").stdout == "reset_password = true\n"
    host_settings = "/etc/velmor/awg-gateway-web.conf"
    assert not os.path.exists(host_settings) or open(host_settings).read() != "reset_password = true\n"
    for path in made:
        assert sandbox.run("test", "-d", path).returncode == 0
        assert not os.path.exists(path), path
    units = sandbox.run("ls", "/usr/lib/systemd/system").stdout.split()
    for unit in ("velmor-awg-v3@.service", "velmor-awg-v2-userspace@.service", "awg-quick@.service",
                 "wg-quick@.service"):
        assert unit in units
    assert sandbox.run("getent", "group", "velmor-awg-web").returncode == 0
    assert sandbox.run("id", "-gn", "velmor-awg-web").stdout.strip() == "velmor-awg-web"
    # With the machine's own network, the sandbox's files are still the ones seen.
    host_net = subprocess.run([SIMROUTER, "exec", str(sandbox.dir), "--host-network", "--", "sh", "-c",
                               "cat /etc/velmor/awg-gateway-web.conf; ip -br link"],
                              capture_output=True, text=True, check=True).stdout
    assert host_net.startswith("reset_password = true\n") and "wan0" not in host_net


def test_the_gateway_of_the_machine_itself_never_shows_through(tmp_path):
    # The machine may run the gateway itself (its package installed): none
    # of its state or tunnel files may reach a sandbox, which starts as a
    # router without the gateway. Markers stand in for that state where the
    # machine has none, and are taken away again.
    paths = ["/var/lib/velmor-awg-gateway", "/var/lib/velmor-awg-gateway-web", "/run/velmor-awg-gateway",
             "/run/velmor", "/etc/velmor", "/etc/amnezia/amneziawg-v3", "/etc/wireguard"]
    made = []
    for path in paths:
        created = []
        probe = path
        while not os.path.exists(probe):
            created.append(probe)
            probe = os.path.dirname(probe)
        os.makedirs(path, exist_ok=True)
        marker = os.path.join(path, "velmor-host-marker")
        if not os.path.exists(marker):
            open(marker, "w").close()
            made.append(marker)
        made.extend(created)
    box = Sandbox(tmp_path / "box").up()
    try:
        for path in paths:
            r = box.run("sh", "-c", f"ls -A '{path}' 2>/dev/null", check=False)
            assert r.stdout == "", f"{path} shows the machine's {r.stdout.split()}"
    finally:
        box.down()
        for path in made:
            if os.path.isdir(path):
                os.rmdir(path)
            else:
                os.unlink(path)


CONFIG = """[Interface]
PrivateKey = {private}
Address = 10.8.0.2/32, fd00:8::2/128
ListenPort = 51830
Jc = 4
I1 = <b 0x1234>
Table = off

[Peer]
PublicKey = {peer}
Endpoint = 198.51.100.10:51820
AllowedIPs = 0.0.0.0/0
"""


def wg(*args, input=None):
    return subprocess.run(["/usr/bin/wg", *args], input=input, capture_output=True, text=True,
                          check=True).stdout.strip()


@pytest.fixture
def keys():
    private, peer_private = wg("genkey"), wg("genkey")
    return {"private": private, "public": wg("pubkey", input=private), "peer": wg("pubkey", input=peer_private)}


def test_tunnel_unit_brings_up_its_interface(sandbox, keys):
    sandbox.write("/etc/amnezia/amneziawg-v3/home.conf", CONFIG.format(**keys))
    unit = "velmor-awg-v3@home.service"
    assert sandbox.run("systemctl", "is-active", unit, check=False).stdout.strip() == "inactive"
    sandbox.run("systemctl", "start", unit)
    assert sandbox.run("systemctl", "is-active", unit).stdout.strip() == "active"

    link = json.loads(sandbox.run("ip", "-j", "address", "show", "dev", "home").stdout)[0]
    assert sorted(a["local"] for a in link["addr_info"]) == ["10.8.0.2", "fd00:8::2"]
    awg = lambda what: sandbox.run("awg", "show", "home", what).stdout
    assert awg("public-key").strip() == keys["public"]
    assert awg("listen-port").strip() == "51830"
    assert awg("endpoints") == f"{keys['peer']}\t198.51.100.10:51820\n"

    sandbox.knob("handshake", "home", "none")
    assert awg("latest-handshakes") == f"{keys['peer']}\t0\n"
    sandbox.knob("handshake", "home", "400")
    stamp = int(awg("latest-handshakes").split()[1])
    now = int(sandbox.run("date", "+%s").stdout)
    assert 398 <= now - stamp <= 402
    sandbox.knob("transfer", "home", "1000", "2000")
    assert awg("transfer") == f"{keys['peer']}\t1000\t2000\n"

    sandbox.run("systemctl", "stop", unit)
    assert sandbox.run("ip", "link", "show", "dev", "home", check=False).returncode != 0
    assert sandbox.run("awg", "show", "home", "public-key", check=False).returncode == 1


def test_units_of_each_generation_read_their_own_directory(sandbox, keys):
    config = CONFIG.format(**keys).replace("ListenPort = 51830\n", "")
    sandbox.write("/etc/amnezia/amneziawg/two.conf", config)
    sandbox.write("/etc/wireguard/wgx.conf", config)
    sandbox.run("systemctl", "enable", "--now", "velmor-awg-v2-userspace@two.service")
    sandbox.run("systemctl", "start", "wg-quick@wgx.service")
    assert sandbox.run("systemctl", "is-enabled", "velmor-awg-v2-userspace@two.service").stdout == "enabled\n"
    assert sandbox.run("wg", "show", "wgx", "public-key").stdout.strip() == keys["public"]
    # Without a configuration file there is nothing to start.
    r = sandbox.run("systemctl", "start", "velmor-awg-v3@two.service", check=False)
    assert r.returncode != 0
    assert sandbox.run("systemctl", "is-active", "velmor-awg-v3@two.service", check=False).stdout == "failed\n"
    sandbox.run("systemctl", "disable", "--now", "velmor-awg-v2-userspace@two.service")
    assert sandbox.run("ip", "link", "show", "dev", "two", check=False).returncode != 0


def test_invalid_configurations(sandbox, keys):
    bad = {
        "nokey.conf": "[Interface]\nAddress = 10.9.0.2/32\n",
        "badsect.conf": CONFIG.format(**keys).replace("[Peer]", "[Peers]"),
        "badpeer.conf": CONFIG.format(**keys).replace(keys["peer"], "short"),
    }
    for name, text in bad.items():
        path = f"/etc/amnezia/amneziawg-v3/{name}"
        sandbox.write(path, text)
        assert sandbox.run("awg-quick", "strip", path, check=False).returncode != 0, name
        r = sandbox.run("systemctl", "start", f"velmor-awg-v3@{name[:-5]}.service", check=False)
        assert r.returncode != 0, name
    good = "/etc/amnezia/amneziawg-v3/good.conf"
    sandbox.write(good, CONFIG.format(**keys))
    stripped = sandbox.run("awg-quick", "strip", good).stdout
    assert "Address" not in stripped and "Table" not in stripped and "Jc = 4" in stripped


def test_failure_knobs(sandbox, keys):
    sandbox.write("/etc/amnezia/amneziawg-v3/home.conf", CONFIG.format(**keys))
    unit = "velmor-awg-v3@home.service"
    sandbox.knob("unit-fails", unit, "start", "restart")
    assert sandbox.run("systemctl", "start", unit, check=False).returncode == 1
    sandbox.knob("unit-fails", unit, "none")
    sandbox.run("systemctl", "start", unit)
    sandbox.knob("unit-fails", unit, "stop")
    assert sandbox.run("systemctl", "stop", unit, check=False).returncode == 1
    assert sandbox.run("systemctl", "is-active", unit).stdout == "active\n"

    sandbox.knob("fail-once", "nft", "list")
    assert sandbox.run("nft", "list", "tables", check=False).returncode == 1
    assert sandbox.run("nft", "list", "tables").returncode == 0
    sandbox.knob("fail-once", "ip", "-j", "rule")
    assert sandbox.run("ip", "-j", "route").returncode == 0  # another call is untouched
    assert sandbox.run("ip", "-j", "rule", "show", check=False).returncode == 1
    assert sandbox.run("ip", "-j", "rule", "show").returncode == 0

    sandbox.knob("journal", "openvpn-client@x.service", "AUTH_FAILED", "Exiting due to fatal error")
    out = sandbox.run("journalctl", "-u", "openvpn-client@x.service", "--since", "@0", "-n", "200",
                      "--no-pager", "-o", "cat").stdout
    assert out == "AUTH_FAILED\nExiting due to fatal error\n"
    assert sandbox.run("journalctl", "-u", "other.service").stdout == ""


def test_traffic_flows_through_a_simulated_uplink(sandbox, keys):
    sandbox.write("/etc/amnezia/amneziawg-v3/home.conf", CONFIG.format(**keys))
    sandbox.run("systemctl", "start", "velmor-awg-v3@home.service")
    # The far end of the tunnel sits in the endpoint host 198.51.100.10.
    sandbox.run("ip", "address", "add", "10.8.0.1/32", "dev", "home", host="up1")
    sandbox.run("ip", "route", "add", "10.8.0.2/32", "dev", "home", host="up1")
    sandbox.run("ip", "route", "add", "10.8.0.1/32", "dev", "home")
    sandbox.run("ping", "-c", "1", "-W", "5", "10.8.0.1")
    rx = int(sandbox.run("awg", "show", "home", "transfer").stdout.split()[1])
    assert rx > 0


def test_nftables_table_is_the_sandboxs_own(sandbox, tmp_path):
    script = tmp_path / "gateway.nft"
    script.write_text("""table inet velmor_awg_gateway {
  set blocked4 { type ipv4_addr; flags interval; elements = { 192.0.2.10/32 } }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "office" ip daddr @blocked4 drop
  }
}
""")
    sandbox.run("nft", "--check", "--file", str(script))
    sandbox.run("nft", "--file", str(script))
    assert "table inet velmor_awg_gateway" in sandbox.run("nft", "list", "tables").stdout
    host = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True)
    assert "velmor_awg_gateway" not in host.stdout


def test_dns_hosts_answer_from_their_zone(sandbox):
    dig = lambda *a: sandbox.run("dig", "+short", "+time=2", "+tries=1", *a, check=False).stdout.split()
    assert dig("@1.1.1.1", "blocked.example.test", "A") == ["192.0.2.10"]
    assert dig("@1.0.0.1", "blocked.example.test", "AAAA") == ["2001:db8::10"]
    assert dig("@1.1.1.1", "www.blocked.example.test", "A") == ["blocked.example.test.", "192.0.2.10"]
    status = sandbox.run("dig", "+time=2", "+tries=1", "@1.1.1.1", "unknown.example.test", check=False).stdout
    assert "status: NXDOMAIN" in status
    sandbox.knob("dns", "added.example.test", "192.0.2.77", "ttl=60")
    assert dig("@1.1.1.1", "added.example.test", "A") == ["192.0.2.77"]
    # Setting a name again replaces its addresses; "none" removes it.
    sandbox.knob("dns", "added.example.test", "192.0.2.78", "192.0.2.80", "2001:db8::78", "ttl=5")
    assert sorted(dig("@1.1.1.1", "added.example.test", "A")) == ["192.0.2.78", "192.0.2.80"]
    assert dig("@1.0.0.1", "added.example.test", "AAAA") == ["2001:db8::78"]
    sandbox.knob("dns-silent", "1.1.1.1")
    assert "timed out" in " ".join(dig("@1.1.1.1", "added.example.test", "A"))
    assert sorted(dig("@1.0.0.1", "added.example.test", "A")) == ["192.0.2.78", "192.0.2.80"]
    sandbox.knob("dns-silent", "none")
    sandbox.knob("dns", "added.example.test", "none")
    assert "status: NXDOMAIN" in sandbox.run("dig", "+time=2", "+tries=1", "@1.1.1.1", "added.example.test",
                                             check=False).stdout


def test_nothing_leaves_the_sandbox(sandbox):
    # The router's default route ends at the isp host, which knows only the
    # sandbox's own hosts.
    route = json.loads(sandbox.run("ip", "-j", "route", "get", "8.8.8.8").stdout)[0]
    assert route["gateway"] == "203.0.113.1"
    r = sandbox.run("ip", "route", "get", "8.8.8.8", host="isp", check=False)
    assert r.returncode != 0 and "unreachable" in r.stderr.lower()
    r = sandbox.run("dig", "+time=1", "+tries=1", "@8.8.8.8", "example.com", check=False)
    assert "ANSWER SECTION" not in r.stdout


def test_daemon_runs_unmodified_in_the_sandbox(gateway, sandbox):
    st = os.lstat(gateway.socket)
    group = sandbox.run("getent", "group", "velmor-awg-web").stdout.split(":")[2]
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, int(group), 0o660)
    status, _, body = request(gateway.socket, "POST", "/v1/nothing-here")
    assert (status, json.loads(body)) == (404, {"error": {"code": "NOT_FOUND"}})
    # The daemon's state and socket are the sandbox's, not the machine's.
    assert sandbox.run("test", "-d", "/var/lib/velmor-awg-gateway/vpn").returncode == 0
    host_socket = "/run/velmor-awg-gateway/api.sock"
    assert not os.path.exists(host_socket) or os.stat(host_socket).st_ino != st.st_ino
    code, err = gateway.stop()
    assert code == 0, err
    assert sandbox.run("test", "-e", "/run/velmor-awg-gateway/api.sock", check=False).returncode != 0


def test_restart_inactive_knob_fails_one_restart_silently(sandbox, keys):
    sandbox.write("/etc/amnezia/amneziawg-v3/home.conf", CONFIG.format(**keys))
    unit = "velmor-awg-v3@home.service"
    sandbox.run("systemctl", "enable", "--now", unit)
    assert sandbox.unit(unit)["restarts"] == 0
    sandbox.knob("unit-fails", unit, "restart-inactive")
    # The job itself succeeds; the service is gone right after.
    assert sandbox.run("systemctl", "restart", unit).returncode == 0
    assert sandbox.run("systemctl", "is-active", unit, check=False).stdout == "inactive\n"
    assert sandbox.run("systemctl", "is-enabled", unit).stdout == "enabled\n"
    assert sandbox.run("ip", "link", "show", "dev", "home", check=False).returncode != 0
    assert sandbox.run("awg", "show", "home", "public-key", check=False).returncode == 1
    # Only once: the next restart brings the tunnel back.
    sandbox.run("systemctl", "restart", unit)
    assert sandbox.run("systemctl", "is-active", unit).stdout == "active\n"
    assert sandbox.run("ip", "link", "show", "dev", "home").returncode == 0
    assert sandbox.unit(unit)["restarts"] == 2
    # Starting and stopping are no restarts; a refused restart still counts.
    sandbox.run("systemctl", "stop", unit)
    sandbox.run("systemctl", "start", unit)
    sandbox.knob("unit-fails", unit, "restart")
    assert sandbox.run("systemctl", "restart", unit, check=False).returncode == 1
    assert sandbox.unit(unit)["restarts"] == 3
    r = subprocess.run([SIMROUTER, "knob", str(sandbox.dir), "unit-fails", unit, "reload"],
                       capture_output=True, text=True)
    assert r.returncode == 1 and "restart-inactive" in r.stderr


def test_start_delay_knob_keeps_a_unit_activating(sandbox, keys):
    sandbox.write("/etc/amnezia/amneziawg-v3/home.conf", CONFIG.format(**keys))
    unit = "velmor-awg-v3@home.service"
    is_active = lambda: sandbox.run("systemctl", "is-active", unit, check=False)
    sandbox.knob("start-delay", unit, "3")
    for verb in (["start"], ["restart"], ["disable", "--now"], ["enable", "--now"]):
        r = sandbox.run("systemctl", *verb, unit)
        if verb[0] == "disable":
            assert is_active().stdout == "inactive\n"
            continue
        assert r.returncode == 0
        answer = is_active()
        assert (answer.stdout, answer.returncode) == ("activating\n", 3), verb
        # Asked with others, a unit that is coming up is not yet active either.
        several = sandbox.run("systemctl", "is-active", "nosuch.service", unit, check=False)
        assert (several.stdout, several.returncode) == ("inactive\nactivating\n", 3), verb
        # The interface is there at once; only systemd's answer lags.
        assert sandbox.run("ip", "link", "show", "dev", "home").returncode == 0
        wait_for(lambda: is_active().stdout == "active\n", timeout=10, what=f"{unit} active after {verb}")
        assert is_active().returncode == 0
    sandbox.knob("start-delay", unit, "0")
    sandbox.run("systemctl", "restart", unit)
    assert is_active().stdout == "active\n"
    for bad in ("-1", "soon", "nan"):
        r = subprocess.run([SIMROUTER, "knob", str(sandbox.dir), "start-delay", unit, bad],
                           capture_output=True, text=True)
        assert r.returncode == 1, bad

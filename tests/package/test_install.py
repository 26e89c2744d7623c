"""The Debian package as a router administrator installs it: into a
throwaway Debian 12 root made by debootstrap from the package registry,
with its user, group and directories checked, its units verified, the root
booted in a container so that systemd starts both programs under their
hardened units, and then removed and purged, leaving nothing it made.

Run by tools/test-long after tools/package; VELMOR_PACKAGE names the .deb
(default: the one in build/packages/)."""

import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
MIRROR = "http://deb.debian.org/debian"
# The exposure scores the units must stay within.
LIMITS = {"velmor-awg-gateway-web.service": 2.0, "velmor-awg-gatewayd.service": 5.0}
UNITS = sorted(LIMITS)
# What the package is built with unless its build says otherwise.
INITIAL_PASSWORD = "plinth"


def package():
    named = os.environ.get("VELMOR_PACKAGE")
    if named:
        return pathlib.Path(named)
    found = [p for p in (REPO / "build/packages").glob("velmor-awg-gateway_*.deb")]
    assert len(found) == 1, f"one package expected in build/packages, found {found}; run tools/package"
    return found[0]


# systemd-nspawn's complaint on a machine whose /run is no tmpfs, about a
# directory of its own that it then leaves; the fixture removes it.
NSPAWN_NOISE = re.compile(r'^Attempted to remove disk file system under "/run/systemd/nspawn/propagate/.*\n?',
                          re.M)


# The container's name: nspawn keeps a directory of that name under
# /run/systemd/nspawn, which the fixture removes, and no other run's.
MACHINE = f"velmor-install-{os.getpid()}"


def nspawn(root, *args, timeout=600):
    # --pipe: plain standard streams, so that no pager or colour comes in.
    r = subprocess.run(["systemd-nspawn", "-q", "--pipe", "--register=no", "--keep-unit", "-M", MACHINE,
                        "-D", str(root), *args], capture_output=True, text=True, timeout=timeout)
    r.stderr = NSPAWN_NOISE.sub("", r.stderr)
    return r


class Root:
    """A Debian root and the commands that run inside it."""

    def __init__(self, path):
        self.path = path

    def run(self, *command, check=True, network=True, timeout=600):
        # nspawn gives the root its own /proc, /dev, /sys and /tmp and takes
        # them away again; it shares this machine's network only to reach
        # the package registry.
        r = nspawn(self.path, *([] if network else ["--private-network"]), "--", *command, timeout=timeout)
        if check:
            assert r.returncode == 0, f"{command}: {r.stdout}{r.stderr}"
        return r

    def apt(self, *args):
        return self.run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q", "--no-install-recommends",
                        *args)

    def stat(self, path):
        """Mode, owner and group as the root itself names them, or None."""
        r = self.run("stat", "-c", "%a %U %G", path, check=False, network=False)
        return r.stdout.strip() if r.returncode == 0 else None

    def files(self):
        """Every path of the root but the package manager's records, the
        logs and what booting writes, with its mode, owner, group and
        content (a file's digest, a link's target)."""
        skip = re.compile(r"^/(proc|sys|dev|run/systemd|tmp|var/(lib/(dpkg|apt|systemd)|cache|log))(/|$)")
        listing = {}
        for dirpath, dirnames, filenames in os.walk(self.path):
            for name in dirnames + filenames:
                full = os.path.join(dirpath, name)
                inside = "/" + os.path.relpath(full, self.path)
                if skip.match(inside):
                    continue
                st = os.lstat(full)
                if os.path.islink(full):
                    content = os.readlink(full)
                elif os.path.isfile(full):
                    content = hashlib.sha256(pathlib.Path(full).read_bytes()).hexdigest()
                else:
                    content = None
                listing[inside] = (st.st_mode, st.st_uid, st.st_gid, content)
            dirnames[:] = [d for d in dirnames if not skip.match("/" + os.path.relpath(os.path.join(dirpath, d),
                                                                                       self.path))]
        return listing


@pytest.fixture(scope="module")
def deb():
    return package()


@pytest.fixture(scope="module")
def root(deb):
    if os.geteuid() != 0:
        pytest.fail("the installation test makes a Debian root and boots it: it needs root")
    work = pathlib.Path(tempfile.mkdtemp(prefix="velmor-install-"))
    try:
        subprocess.run(["debootstrap", "--variant=minbase", "bookworm", str(work / "root"), MIRROR], check=True,
                       capture_output=True, timeout=900)
        r = Root(work / "root")
        # What the package depends on, from the registry, before it comes:
        # the snapshot after its purge is compared with this one.
        depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True, text=True,
                                 check=True).stdout
        needed = [re.sub(r"\s*\(.*\)", "", d).strip() for d in depends.split(",")]
        r.apt("update")
        # man-db renders the manual pages and lets systemd-analyze follow
        # the units' Documentation=; curl is the check's browser.
        r.apt("install", *needed, "man-db", "curl", "ca-certificates")
        r.before = r.files()
        # Where apt keeps what it fetched: outside the comparison.
        shutil.copy(deb, r.path / "var/cache/apt/archives" / deb.name)
        r.deb = "/var/cache/apt/archives/" + deb.name
        yield r
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(f"/run/systemd/nspawn/propagate/{MACHINE}", ignore_errors=True)


def test_installs_with_its_user_group_and_directories(root):
    root.apt("install", root.deb)
    passwd = root.run("getent", "passwd", "velmor-awg-web", network=False).stdout.strip().split(":")
    group = root.run("getent", "group", "velmor-awg-web", network=False).stdout.strip().split(":")
    assert passwd[3] == group[2], "the user's own group"
    assert 100 <= int(passwd[2]) < 1000, f"a system user: {passwd}"
    assert passwd[5:] == ["/nonexistent", "/usr/sbin/nologin"]
    # /run is each container's own: the booted root shows what systemd
    # makes of the package's tmpfiles at every boot.
    expected = {
        "/var/lib/velmor-awg-gateway": "700 root root",
        "/etc/velmor": "755 root root",
        "/usr/sbin/velmor-awg-gatewayd": "755 root root",
        "/usr/sbin/velmor-awg-gateway-web": "755 root root",
    }
    for path, want in expected.items():
        assert root.stat(path) == want, path
    # The console's state is made by its first start: -init refuses an
    # existing directory.
    assert root.stat("/var/lib/velmor-awg-gateway-web") is None
    for unit in UNITS:
        assert root.stat(f"/etc/systemd/system/multi-user.target.wants/{unit}") is not None, f"{unit} enabled"
    # Not conffiles: the daemon rewrites the recovery setting itself.
    conffiles = root.run("dpkg-query", "--showformat=${Conffiles}", "-W", "velmor-awg-gateway", network=False)
    assert conffiles.stdout.strip() == ""


def test_the_programs_answer_their_help(root):
    for program in ["velmor-awg-gatewayd", "velmor-awg-gateway-web"]:
        r = root.run(f"/usr/sbin/{program}", "-h", check=False, network=False)
        assert r.returncode == 0, r.stderr
        assert f"Usage of {program}:" in r.stdout + r.stderr


def test_manual_pages_render_without_warnings(root):
    for page in ["velmor-awg-gatewayd", "velmor-awg-gateway-web"]:
        r = root.run("env", "MANWIDTH=80", "man", "--warnings", "8", page, check=False, network=False)
        assert r.returncode == 0 and "OPTIONS" in r.stdout, r.stderr
        assert r.stderr == "", f"{page}: {r.stderr}"


def test_units_verify_clean_and_keep_their_exposure(root):
    paths = [f"/lib/systemd/system/{u}" for u in UNITS]
    r = root.run("systemd-analyze", "verify", *paths, check=False, network=False)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")
    for unit, limit in LIMITS.items():
        r = root.run("env", "SYSTEMD_COLORS=0", "SYSTEMD_URLIFY=0", "systemd-analyze", "security",
                     "--offline=true", f"/lib/systemd/system/{unit}", check=False, network=False)
        m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", r.stdout)
        assert m, r.stdout + r.stderr
        score = float(m.group(1))
        print(f"exposure of {unit}: {score}")
        assert score <= limit, f"{unit}: {score} > {limit}"


CHECK = r"""
set -u
site=https://127.0.0.1:8443
get() { curl -sk --max-time 10 "$@"; }
post() { get -H "Origin: $site" -H 'Content-Type: application/json' "$@"; }
login() { post -o /root/login.json -w '%{http_code}' -c /root/cookies -d "{\"username\":\"velmor\",\"password\":\"$1\"}" "$site/login"; }
for i in $(seq 60); do get -o /dev/null "$site/" && break; sleep 0.5; done
# The console signs in and reaches the daemon through its socket.
code=$(login '@PASSWORD@')
status=$(get -o /root/status.json -w '%{http_code}' -b /root/cookies "$site/api/status")
# A password change: the console writes its credential under its unit.
changed=$(post -o /dev/null -w '%{http_code}' -b /root/cookies \
  -d '{"current_password":"@PASSWORD@","new_password":"chosen-password-1"}' "$site/api/password")
again=$(login chosen-password-1)
# A recovery: the console asks the daemon, which rewrites /etc/velmor under its unit.
echo 'reset_password = true' > /etc/velmor/awg-gateway-web.conf
get -o /dev/null "$site/api/session"
recovered=$(login '@PASSWORD@')
systemctl reload velmor-awg-gatewayd; reload=$?
# nftables.service flushes the ruleset; the daemon follows it and applies its table again.
systemctl restart nftables.service
for i in $(seq 60); do
  systemctl is-active -q velmor-awg-gatewayd && nft list table inet velmor_awg_gateway >/dev/null 2>&1 && break
  sleep 0.5
done
table=$(nft list table inet velmor_awg_gateway >/dev/null 2>&1 && echo present || echo missing)
modes() { for d in "$@"; do printf '"%s":"%s",' "$d" "$(stat -c '%a %U %G' "$d")"; done; }
printf '{%s"daemon":"%s","console":"%s","login":"%s","status":"%s","changed":"%s","again":"%s","recovered":"%s",' \
  "$(modes /var/lib/velmor-awg-gateway-web /run/velmor-awg-gateway /run/velmor-awg-gateway/api.sock /run/velmor \
    /run/velmor/vpn-servers)" \
  "$(systemctl is-active velmor-awg-gatewayd)" "$(systemctl is-active velmor-awg-gateway-web)" "$code" "$status" \
  "$changed" "$again" "$recovered" > /root/check.json
printf '"setting":"%s","reload":%d,"table":"%s"}\n' "$(cat /etc/velmor/awg-gateway-web.conf)" "$reload" "$table" \
  >> /root/check.json
journalctl --no-pager -o cat -u velmor-awg-gatewayd -u velmor-awg-gateway-web > /root/journal.txt
systemctl poweroff
"""


def test_systemd_starts_both_programs_under_their_units(root):
    # A check that runs once both units have started, in the booted root.
    (root.path / "root/check.sh").write_text(CHECK.replace("@PASSWORD@", INITIAL_PASSWORD))
    unit = root.path / "etc/systemd/system/velmor-check.service"
    unit.write_text("[Unit]\nAfter=velmor-awg-gateway-web.service velmor-awg-gatewayd.service\n"
                    "[Service]\nType=oneshot\nTimeoutStartSec=200\nExecStart=/bin/sh /root/check.sh\n"
                    "ExecStopPost=/bin/systemctl poweroff\n")
    wants = root.path / "etc/systemd/system/multi-user.target.wants/velmor-check.service"
    wants.symlink_to("/etc/systemd/system/velmor-check.service")
    try:
        # Booted with a network of its own: the console's port and the
        # daemon's tables stay inside.
        r = nspawn(root.path, "--private-network", "-b", timeout=300)
        assert (root.path / "root/check.json").exists(), r.stdout[-4000:] + r.stderr
        seen = json.loads((root.path / "root/check.json").read_text())
        journal = (root.path / "root/journal.txt").read_text()
        assert seen == {
            "daemon": "active", "console": "active", "login": "200", "status": "200", "reload": 0,
            "changed": "200", "again": "200", "recovered": "200", "setting": "reset_password = false",
            "table": "present",
            # Made by the console's first start, for the console alone.
            "/var/lib/velmor-awg-gateway-web": "700 velmor-awg-web velmor-awg-web",
            # Made by systemd from the package's tmpfiles at boot; the
            # socket as the daemon hands it to the web group.
            "/run/velmor-awg-gateway": "750 root velmor-awg-web",
            "/run/velmor-awg-gateway/api.sock": "660 root velmor-awg-web",
            "/run/velmor": "755 root root",
            "/run/velmor/vpn-servers": "700 root root",
        }, journal
        assert "must_change_password" in (root.path / "root/login.json").read_text()
        assert set(json.loads((root.path / "root/status.json").read_text())) >= {"uplinks", "servers", "interfaces"}
        assert "awg gateway reload completed" in journal
    finally:
        wants.unlink()
        unit.unlink()
        for name in ["check.sh", "check.json", "journal.txt", "login.json", "status.json", "cookies"]:
            (root.path / "root" / name).unlink(missing_ok=True)


# A server of the gateway as the daemon leaves it on the router: its record,
# its configuration file, and its unit enabled at boot. The unit's template
# stands in for the AmneziaWG packages'.
SERVER = {
    "lib/systemd/system/velmor-awg-v3@.service": "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n",
    "var/lib/velmor-awg-gateway/vpn/servers/amneziawgv3--office.json": "{}",
    "etc/amnezia/amneziawg-v3/office.conf": "[Interface]\nPrivateKey = secret\n",
}
ENABLED = "etc/systemd/system/multi-user.target.wants/velmor-awg-v3@office.service"


def test_remove_keeps_the_state_and_purge_leaves_nothing_the_package_made(root):
    for path, text in SERVER.items():
        (root.path / path).parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        (root.path / path).write_text(text)
    (root.path / ENABLED).symlink_to("/lib/systemd/system/velmor-awg-v3@.service")

    root.apt("remove", "velmor-awg-gateway")
    assert not (root.path / ENABLED).is_symlink(), "remove takes the gateway's servers down with it"
    for kept in ["/var/lib/velmor-awg-gateway-web/credential.json", "/var/lib/velmor-awg-gateway/vpn/servers/amneziawgv3--office.json",
                 "/etc/amnezia/amneziawg-v3/office.conf", "/etc/velmor/awg-gateway-web.conf"]:
        assert root.stat(kept) is not None, f"{kept} is kept by remove"
    assert root.stat("/usr/sbin/velmor-awg-gatewayd") is None

    # Purged in a container whose /run holds the package's directories, as
    # a router booted with the package has them (its tmpfiles entry left
    # with the remove).
    r = root.run("sh", "-c", "mkdir -p /run/velmor-awg-gateway /run/velmor/vpn-servers &&"
                 " apt-get purge -y -q velmor-awg-gateway >/dev/null && echo purged; ls -d /run/velmor* 2>/dev/null; true",
                 network=False)
    assert r.stdout == "purged\n", f"{r.stdout}{r.stderr}"
    assert root.stat("/etc/amnezia/amneziawg-v3/office.conf") is None, "the server's keys go with the purge"
    helper = root.path / "var/lib/systemd/deb-systemd-helper-enabled"
    assert not [p for p in helper.rglob("*") if "velmor-awg-gateway" in p.name], "no unit state is left"
    # What stood in for the AmneziaWG packages is the test's own.
    (root.path / "lib/systemd/system/velmor-awg-v3@.service").unlink()
    shutil.rmtree(root.path / "etc/amnezia")
    assert root.run("getent", "passwd", "velmor-awg-web", check=False, network=False).returncode == 0, \
        "the system user stays"
    after = root.files()
    # The user and group stay, as Debian packages leave them; everything
    # else is as it was before the package came.
    accounts = {"/etc/passwd", "/etc/passwd-", "/etc/group", "/etc/group-", "/etc/shadow", "/etc/shadow-",
                "/etc/gshadow", "/etc/gshadow-", "/etc/subuid", "/etc/subgid"}
    added = sorted(set(after) - set(root.before) - accounts)
    gone = sorted(set(root.before) - set(after) - accounts)
    changed = sorted(p for p in set(after) & set(root.before) if after[p] != root.before[p] and p not in accounts)
    assert (added, gone, changed) == ([], [], [])

"""The daemon killed at random points of server and client changes: after
its restart each server is whole in its recorded state or wholly absent,
and no client whose profile was handed out is missing."""

import os
import random

from conftest import SandboxDaemon
from test_servers import SERVER_ENV, route_priority, server_body
from test_uplinks_crash import post_and_kill, router_processes
from uplink_world import *  # noqa: F401,F403 (configurations, the Gateway)

CRASH_SEED = 20261216
# The README's test command kills at 40 points, every kind of change a few
# times over; tools/test-long kills at hundreds, and under the sanitizers,
# which look for memory faults rather than more crash points, at fewer.
CRASH_ROUNDS = int(os.environ.get("VELMOR_CRASH_ROUNDS", "40"))
# name: (transport, listen port, third octet of its client network)
CRASH_SERVERS = {"cs2": ("amneziawg", 51832, 74), "cs3": ("amneziawgv3", 51833, 75)}
CLIENTS = ("c1", "c2", "c3")
SECRET_FILES = {"amneziawg": {"server.key", "server.pub", "clients.json"},
                "amneziawgv3": {"server.key", "server.pub", "header-protection.key", "clients.json"}}


def restarted(box, gatewayd, context):
    wait_for(lambda: not router_processes(box), timeout=30, what=f"the killed daemon's children ({context})")
    daemon = SandboxDaemon(box, gatewayd, env=SERVER_ENV)
    try:
        return daemon.wait_ready()
    except AssertionError as e:
        raise AssertionError(f"the daemon did not start again after {context}: {e}") from None


def body_for(name, rng):
    transport, port, third = CRASH_SERVERS[name]
    # Updates move the listen port too, so that a running unit left on an
    # older configuration shows.
    port += rng.choice([0, 0, 10])
    return server_body(name, transport, port, third, "wa3", client_isolation=rng.random() < 0.5,
                       dns=rng.sample(["1.1.1.1", "9.9.9.9", "2606:4700::1111"], rng.randint(0, 2)))


def crash_request(name, world, rng):
    """The next change of a server and the path it goes to."""
    transport = CRASH_SERVERS[name][0]
    state, clients = world[name]
    if state == "absent":
        return "/v1/servers/create", body_for(name, rng)
    kinds = ["toggle", "update", "issue"] + (["revoke"] if clients else []) + (["delete"] if state == "disabled" else [])
    kind = rng.choice(kinds)
    if kind == "toggle":
        return "/v1/servers/toggle", {"name": name, "enabled": state == "disabled"}
    if kind == "update":
        return "/v1/servers/update", {**body_for(name, rng), "current_name": name, "current_transport": transport}
    if kind == "delete":
        return "/v1/servers/delete", {"name": name, "confirm": True}
    client = rng.choice(sorted(set(CLIENTS) - clients) or CLIENTS) if kind == "issue" else rng.choice(sorted(clients))
    ref = {"server_name": name, "transport": transport, "client_name": client}
    if kind == "issue":
        return "/v1/clients/create", ref
    return "/v1/clients/revoke", {**ref, "confirm": True}


def server_findings(gw, name):
    """The server's state after start-up, and every way in which it is
    neither whole in that state nor wholly absent."""
    transport, port, third = CRASH_SERVERS[name]
    key = f"{transport}--{name}"
    record = gw.read_json(f"{VPN_DIR}/servers/{key}.json")
    route = gw.state().get("routes", {}).get(name)
    provider = gw.provider(transport, name)
    secrets = gw.path(f"{VPN_DIR}/server-secrets/{key}")
    unit = gw.unit(transport, name)
    running = (unit["active"] == "active", unit["enabled"])
    rules = [r for r in json.loads(gw.box.run("ip", "-j", "-4", "rule", "show").stdout)
             if r["priority"] == route_priority(name)]
    firewall = gw.box.run("nft", "list", "table", "inet", "velmor_awg_gateway").stdout
    findings = []
    if record is None:
        for what, left in (("route record", route), ("provider file", provider), ("secret directory",
                           secrets.exists()), ("running or enabled unit", any(running)), ("rule", rules),
                           ("firewall block", f'"velmor:{name}:' in firewall)):
            if left:
                findings.append(f"{name}: {what} without a server")
        return ("absent", set()), findings
    enabled = record["enabled"]
    clients = json.loads((secrets / "clients.json").read_text()) if (secrets / "clients.json").exists() else None
    if route is None:
        findings.append(f"{name}: no route record")
    port = record["input"]["listen_port"]
    if provider is None or f"ListenPort = {port}\n" not in provider:
        findings.append(f"{name}: provider file missing or foreign")
    if not secrets.exists() or not SECRET_FILES[transport] <= set(os.listdir(secrets)):
        findings.append(f"{name}: secret files {sorted(os.listdir(secrets)) if secrets.exists() else None}")
    if clients is None:
        clients = []
    for c in clients:
        if provider is not None and f"# {c['name']}\n" not in provider:
            findings.append(f"{name}: client {c['name']} has no peer in the configuration")
    if running != (enabled, enabled):
        findings.append(f"{name}: unit (active, enabled) is {running}, the record says enabled={enabled}")
    if enabled and running[0]:
        # The running tunnel serves the record: its port, and a peer for
        # exactly the listed clients.
        served = gw.box.run("awg", "show", name, "listen-port", check=False).stdout.strip()
        peers = {line.split("\t")[0] for line in
                 gw.box.run("awg", "show", name, "allowed-ips", check=False).stdout.splitlines() if line}
        if served != str(port):
            findings.append(f"{name}: the unit listens on {served}, the record says {port}")
        if peers != {c["public_key"] for c in clients}:
            findings.append(f"{name}: the unit serves {len(peers)} peers, the list has {len(clients)} clients")
    if len(rules) != (1 if enabled else 0):
        findings.append(f"{name}: {len(rules)} rules, enabled={enabled}")
    if (f'"velmor:{name}:' in firewall) != enabled:
        findings.append(f"{name}: firewall block present={not enabled}, enabled={enabled}")
    return ("enabled" if enabled else "disabled", {c["name"] for c in clients}), findings


def test_a_killed_daemon_leaves_every_server_whole_or_absent(sandbox, gatewayd):
    rng = random.Random(CRASH_SEED)
    gw = Gateway(SandboxDaemon(sandbox, gatewayd, env=SERVER_ENV).wait_ready(), sandbox)
    gw.create("wa3", "amneziawgv3", awg3_text(endpoint=f"{UP1}:51820"))
    gw.enable("wa3", "amneziawgv3")
    world = {name: ("absent", set()) for name in CRASH_SERVERS}
    # Clients whose token was handed out: they must survive until revoked.
    handed = {name: set() for name in CRASH_SERVERS}
    longest = 1.0
    try:
        for round_ in range(CRASH_ROUNDS):
            name = rng.choice(sorted(CRASH_SERVERS))
            path, body = crash_request(name, world, rng)
            delay = rng.uniform(0, 1.2 * longest)
            took = post_and_kill(gw.daemon, path, body, delay)
            if took is not None:
                longest = max(longest, took)
            context = (f"seed {CRASH_SEED}, round {round_}: {path} of {name} ({world[name][0]}), killed "
                       + (f"{took:.3f}s after sending, after its reply" if took is not None
                          else f"{delay:.3f}s after sending, before its reply"))
            gw.daemon = restarted(sandbox, gatewayd, context)
            found = {}
            for server in sorted(CRASH_SERVERS):
                found[server], findings = server_findings(gw, server)
                assert not findings, context + "\n" + "\n".join(findings)
            if path == "/v1/clients/create" and took is not None and found[name][0] != "absent":
                handed[name].add(body["client_name"])
            if path == "/v1/clients/revoke" or found[name][0] == "absent":
                handed[name] -= {body.get("client_name")} if found[name][0] != "absent" else handed[name]
            missing = handed[name] - found[name][1]
            if path == "/v1/clients/revoke":
                missing -= {body["client_name"]}
            assert not missing, f"{context}\n{name}: handed-out clients {sorted(missing)} are gone"
            world = found
    finally:
        gw.daemon.stop()

"""The daemon killed at random points of uplink changes: whatever it was
doing, its start-up leaves every uplink whole or absent."""

import os

import pytest

from uplink_world import *  # noqa: F401,F403 (configurations, the Gateway and its fixture)

CRASH_SEED = 20261215
# The README's test command kills at 40 points, every kind of change a few
# times over; tools/test-long kills at hundreds, and under the sanitizers,
# which look for memory faults rather than more crash points, at fewer.
CRASH_ROUNDS = int(os.environ.get("VELMOR_CRASH_ROUNDS", "40"))
# Each uplink has an endpoint host, networks and addresses of its own, so
# that no route of one stands in for the other's.
CRASH_UPLINKS = {
    "cr2": ("amneziawg", UP1, ["10.40.0.0/16", "10.41.0.0/16"], ["10.8.0.2/32", "10.8.0.3/32"]),
    "cr3": ("amneziawgv3", UP2, ["10.50.0.0/16", "10.51.0.0/16"], ["10.9.0.2/32", "10.9.0.3/32"]),
}


def crash_config(name, rng):
    """A configuration whose address and networks vary, so that an update
    changes the routes and the running tunnel."""
    transport, host, networks, addresses = CRASH_UPLINKS[name]
    allowed = ", ".join(["0.0.0.0/0", *rng.sample(networks, rng.randint(1, 2))])
    return TEXTS[transport](endpoint=f"{host}:51820", address=rng.choice(addresses), allowed=allowed,
                            jc=rng.randint(3, 9))


def crash_request(name, state, rng):
    transport = CRASH_UPLINKS[name][0]
    if state == "absent":
        return "create", text_input(name, transport, crash_config(name, rng))
    kind = rng.choice(["toggle", "update"] + (["delete"] if state == "disabled" else []))
    if kind == "toggle":
        return kind, {"name": name, "transport": transport, "enabled": state == "disabled"}
    if kind == "update":
        return kind, edit_input(name, transport, crash_config(name, rng))
    return kind, {"name": name, "transport": transport, "confirm": True}


def post_and_kill(daemon, path, body, delay):
    """Sends one request and kills the daemon with SIGKILL after `delay`
    seconds, or right after its reply when that comes first. Returns the
    time the reply took, or None when the daemon died first."""
    payload = json.dumps(body).encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n\r\n")
    took = None
    with connect(daemon.socket) as s:
        started = time.monotonic()
        s.sendall(head.encode() + payload)
        s.settimeout(max(delay, 0.001))
        try:
            if s.recv(65536):
                took = time.monotonic() - started
        except socket.timeout:
            pass
        daemon.proc.send_signal(signal.SIGKILL)
    daemon.proc.wait()
    daemon.proc.communicate()
    return took


def kept_processes(box):
    """What running tunnel units keep open (a server's listening port, its
    client host): part of the router, not the killed daemon's work."""
    kept = set()
    for record in (box.dir / "state" / "running").glob("*.json"):
        for holder in json.loads(record.read_text()).values():
            if isinstance(holder, dict) and "pid" in holder:
                kept.add(str(holder["pid"]))
    return kept


def router_processes(box):
    r = subprocess.run(["ip", "netns", "pids", box.netns()], capture_output=True, text=True, check=True)
    return sorted(set(r.stdout.split()) - kept_processes(box))


def restarted(box, gatewayd, context):
    # What the killed daemon had started (a systemctl, an ip) runs to its
    # end, as it would on a router; the next daemon starts after it.
    wait_for(lambda: not router_processes(box), timeout=30, what=f"the killed daemon's children ({context})")
    daemon = SandboxDaemon(box, gatewayd, env=UPLINK_ENV)
    try:
        return daemon.wait_ready()
    except AssertionError as e:
        raise AssertionError(f"the daemon did not start again after {context}: {e}") from None


def crash_findings(gw):
    """Each uplink's state after start-up reconciliation, and every way in
    which an uplink is neither wholly there in its recorded state nor wholly
    absent."""
    states, findings = {}, []
    ours = our_routes(gw.box.routes())
    for name, (transport, host, _, _) in sorted(CRASH_UPLINKS.items()):
        record, provider = gw.record(transport, name), gw.provider(transport, name)
        saved, unit = gw.route_state(transport, name), gw.unit(transport, name)
        routes = {r for r in ours if r[2] == name or r[0] == host}
        running = (unit["active"] == "active", unit["enabled"])
        if record is None:
            states[name] = "absent"
            for what, left in (("provider file", provider is not None), ("route state file", saved is not None),
                               ("routes", routes), ("running or enabled unit", any(running))):
                if left:
                    findings.append(f"{name}: {what} without a record")
            continue
        enabled = record["enabled"]
        states[name] = "enabled" if enabled else "disabled"
        if provider != record["config"]:
            findings.append(f"{name}: provider file {'missing' if provider is None else 'differs from the record'}")
        if running != (enabled, enabled):
            findings.append(f"{name}: unit (active, enabled) is {running}, the record says enabled={enabled}")
        prefixes = managed_prefixes(record["config"])
        expected = uplink_routes(name, host, prefixes) if enabled else set()
        if routes != expected:
            findings.append(f"{name}: routes {sorted(map(str, routes))}, expected {sorted(map(str, expected))}")
        if (saved is not None) != enabled:
            findings.append(f"{name}: route state file {'present' if saved else 'missing'}, enabled={enabled}")
        elif saved is not None and [p["prefix"] for p in saved.get("prefixes") or []] != prefixes:
            findings.append(f"{name}: route state prefixes {saved.get('prefixes')}, the record has {prefixes}")
        if enabled and gw.interface_addresses(name) != [config_value(record["config"], "Address")]:
            findings.append(f"{name}: the tunnel runs with {gw.interface_addresses(name)}, the record has "
                            f"{config_value(record['config'], 'Address')}")
    return states, findings


def call_times(gw, rng):
    """How long each kind of call takes here, by the uplink's state before
    it, timed once without a kill: a full round from absent to absent."""
    name, transport = "cr2", CRASH_UPLINKS["cr2"][0]
    steps = [("create", "absent", text_input(name, transport, crash_config(name, rng))),
             ("update", "disabled", edit_input(name, transport, crash_config(name, rng))),
             ("toggle", "disabled", {"name": name, "transport": transport, "enabled": True}),
             ("update", "enabled", edit_input(name, transport, crash_config(name, rng))),
             ("toggle", "enabled", {"name": name, "transport": transport, "enabled": False}),
             ("delete", "disabled", {"name": name, "transport": transport, "confirm": True})]
    times = {}
    for kind, state, body in steps:
        started = time.monotonic()
        status, reply = gw.call(f"/v1/uplinks/{kind}", body)
        assert status == 200, (kind, state, reply)
        times[kind, state] = time.monotonic() - started
    return times


def test_a_killed_daemon_leaves_every_uplink_whole_or_absent(sandbox, gatewayd):
    rng = random.Random(CRASH_SEED)
    gw = Gateway(SandboxDaemon(sandbox, gatewayd, env=UPLINK_ENV).wait_ready(), sandbox)
    states = {name: "absent" for name in CRASH_UPLINKS}
    # Kill points spread over a little more than the longest reply seen for
    # each kind of call, so that some land after the reply too.
    longest = call_times(gw, rng)
    try:
        for round_ in range(CRASH_ROUNDS):
            name = rng.choice(sorted(CRASH_UPLINKS))
            kind, body = crash_request(name, states[name], rng)
            delay = rng.uniform(0, 1.2 * longest[kind, states[name]])
            took = post_and_kill(gw.daemon, f"/v1/uplinks/{kind}", body, delay)
            if took is not None:
                longest[kind, states[name]] = max(longest[kind, states[name]], took)
            context = (f"seed {CRASH_SEED}, round {round_}: {kind} of {name} ({states[name]}), killed "
                       + (f"{took:.3f}s after sending, right after its reply" if took is not None
                          else f"{delay:.3f}s after sending, before its reply"))
            gw.daemon = restarted(sandbox, gatewayd, context)
            states, findings = crash_findings(gw)
            assert not findings, context + "\n" + "\n".join(findings)
    finally:
        gw.daemon.stop()

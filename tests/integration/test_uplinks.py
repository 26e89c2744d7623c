"""Uplinks through the control socket of the real daemon in the simulated
router: the replies, the files the daemon keeps, the router's units and
kernel routes, and traffic through a running tunnel."""

import pytest

from uplink_world import *  # noqa: F401,F403 (configurations, the Gateway and its fixture)

CREATE_CASES = [
    # name, stored transport, method, input maker, endpoint host
    ("t2", "amneziawg", "text",
     lambda: text_input("t2", "amneziawg", awg2_text(), route_all_traffic=True), UP1),
    ("l2", "amneziawg", "vpn_url",
     lambda: link_input("l2", "amneziawg", amnezia_link(awg2_text(endpoint=f"{UP2}:51820"))), UP2),
    ("t3", "amneziawgv3", "text", lambda: text_input("t3", " AmneziaWGv3 ", awg3_text()), UP2),
    ("l3", "amneziawgv3", "vpn_url",
     lambda: link_input("l3", "amneziawgv3", folded(share_link(awg3_text(endpoint=f"{UP1}:51820").encode()))),
     UP1),
]


@pytest.mark.parametrize("name,transport,method,make,host", CREATE_CASES, ids=[c[0] for c in CREATE_CASES])
def test_preview_and_create_from_text_and_link(gw, name, transport, method, make, host):
    body = make()
    before = gw.tree()
    status, reply = gw.call("/v1/uplinks/preview", body)
    assert status == 200, reply
    assert set(reply) == {"preview", "endpoint", "route"}
    assert reply["route"] == route_record(name, transport, host)
    preview = reply["preview"]
    assert reply["endpoint"] == preview["endpoint"] == f"{host}:51820"
    assert (preview["name"], preview["transport"], preview["method"]) == (name, transport, method)
    assert preview["can_enable"] is True and preview["route_all_traffic"] is False
    assert "PrivateKey = ********" in preview["masked_config"]
    assert not any(secret in json.dumps(reply) for secret in SECRETS)
    assert gw.tree() == before, "a preview wrote something"

    status, reply = gw.call("/v1/uplinks/create", body)
    assert (status, reply) == (200, mutation("created", name, transport, False))
    created = list(reply)
    record = gw.record(transport, name)
    assert (record["method"], record["enabled"], record["route_all_traffic"]) == (method, False, False)
    assert config_value(record["config"], "PrivateKey") == PRIVATE
    assert config_value(record["config"], "Table") == "off"
    provider = gw.path(gw.provider_path(transport, name))
    assert provider.read_text() == record["config"]
    assert stat.S_IMODE(provider.stat().st_mode) == 0o600
    assert gw.state()["uplink_routes"][f"{transport}/{name}"] == route_record(name, transport, host)
    unit = gw.unit(transport, name)
    assert (unit["active"], unit["enabled"]) != ("active", True)
    assert gw.routes() == set()

    status, details = gw.call("/v1/uplinks/details", {"name": name, "transport": transport})
    assert status == 200, details
    assert details["config"] == record["config"]
    assert (details["method"], details["active"], details["autostart"]) == (method, False, False)
    assert "********" in details["masked_config"]
    assert not any(secret in details["masked_config"] for secret in SECRETS)
    if method == "vpn_url" and transport == "amneziawg":
        assert config_value(details["masked_config"], "DNS") == "1.1.1.1, 1.0.0.1"
    # A record's keys keep their declared order in a reply; only maps are sorted.
    assert created == ["state", "name", "transport", "active", "autostart"]


def test_enabled_uplink_runs_routes_and_carries_traffic(gw, sandbox):
    name, transport = "wg3", "amneziawgv3"
    gw.create(name, transport, awg3_text(endpoint=f"{UP1}:51820"))
    gw.enable(name, transport)
    assert sandbox.run("systemctl", "is-active", unit_name(transport, name)).stdout == "active\n"
    assert sandbox.run("systemctl", "is-enabled", unit_name(transport, name)).stdout == "enabled\n"
    link = json.loads(sandbox.run("ip", "-j", "link", "show", "dev", name).stdout)[0]
    assert "UP" in link["flags"]
    assert gw.interface_addresses(name) == ["10.9.0.2/32"]

    kernel = json.loads(sandbox.run("ip", "-j", "route", "show").stdout)
    assert our_routes(kernel) == uplink_routes(name, UP1, ["10.30.0.0/16"])
    assert not [r for r in kernel if r["dst"] == "default" and r["dev"] == name], "gateway uplinks never take the default route"
    state = gw.route_state(transport, name)
    assert state["endpoint"]["prefix"] == f"{UP1}/32"
    assert state["endpoint"]["gateway"] == WAN_HOP and state["endpoint"]["device"] == "wan0"

    # The far end of the tunnel is the endpoint host's namespace: an address
    # of the tunnel's network there answers through the tunnel.
    sandbox.run("ip", "address", "add", "10.30.0.1/32", "dev", name, host="up1")
    sandbox.run("ip", "route", "add", "10.9.0.2/32", "dev", name, host="up1")
    sandbox.run("ping", "-c", "1", "-W", "5", "10.30.0.1")
    status, details = gw.call("/v1/uplinks/details", {"name": name, "transport": transport})
    assert (status, details["active"], details["autostart"]) == (200, True, True)

    status, reply = gw.toggle(name, transport, False)
    assert (status, reply) == (200, mutation("disabled", name, transport, False))
    assert gw.routes() == set()
    assert gw.route_state(transport, name) is None
    assert gw.interface_addresses(name) is None
    assert gw.record(transport, name)["enabled"] is False
    assert gw.provider(transport, name) == gw.record(transport, name)["config"]


def test_status_shows_handshake_age_counters_and_system_uplinks(gw, sandbox):
    gateway_status(gw)
    name, transport = "st3", "amneziawgv3"
    gw.create(name, transport, awg3_text(endpoint=f"{UP1}:51820"))
    gw.enable(name, transport)
    gw.create("idle2", "amneziawg", awg2_text(endpoint=f"{UP2}:51820"))
    assert gw.call("/v1/uplinks/create", {"name": "wan2", "transport": "system"})[0] == 200
    sandbox.run("ip", "address", "add", "10.30.0.1/32", "dev", name, host="up1")
    sandbox.run("ip", "route", "add", "10.9.0.2/32", "dev", name, host="up1")

    sandbox.knob("handshake", name, "42")
    first = gateway_status(gw)
    assert set(first) == {"system_uplinks", "uplinks", "uplink_health", "servers", "interfaces", "routes",
                          "collected_at"}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z", first["collected_at"])
    assert first["system_uplinks"] == [{"name": "wan2"}]
    assert [(u["name"], u["transport"]) for u in first["uplinks"]] == [("idle2", "amneziawg"), (name, transport)]
    row = first["uplinks"][1]
    assert (row["active"], row["autostart"], row["managed"]) == (True, True, True)
    assert 42 <= row["handshake_age_seconds"] <= 45
    assert row["latest_handshake_at"].endswith("Z") and "." not in row["latest_handshake_at"]
    assert first["uplink_health"] == {"idle2": "disabled", name: "ready"}
    iface = next(i for i in first["interfaces"] if i["name"] == name)
    assert (iface["tunnel"], iface["up"], iface["addresses"]) == (True, True, ["10.9.0.2/32"])

    sandbox.run("ping", "-c", "3", "-i", "0.2", "-W", "5", "10.30.0.1")
    sandbox.knob("handshake", name, "400")
    second = gateway_status(gw)
    moved = second["uplinks"][1]
    assert moved["tx_bytes"] > row["tx_bytes"] and moved["rx_bytes"] > row["rx_bytes"]
    assert moved["handshake_age_seconds"] >= 400
    assert second["uplink_health"][name] == "degraded"
    sandbox.knob("handshake", name, "none")
    never = gateway_status(gw)["uplinks"][1]
    assert "handshake_age_seconds" not in never and "latest_handshake_at" not in never


def test_update_restarts_a_running_uplink_once(gw, sandbox):
    name, transport = "upd2", "amneziawg"
    unit = unit_name(transport, name)
    gw.create(name, transport, awg2_text())
    # A stopped uplink is rewritten without touching systemd.
    status, reply = gw.update(name, transport, awg2_text(jc=5))
    assert (status, reply) == (200, mutation("updated", name, transport, False))
    assert config_value(gw.provider(transport, name), "Jc") == "5"
    assert sandbox.unit(unit)["restarts"] == 0 and sandbox.unit(unit)["active"] != "active"

    gw.enable(name, transport)
    routes = gw.routes()
    assert routes == uplink_routes(name, UP1, ["10.20.0.0/16"])
    # The masked text of the details, edited: the stored secrets come back.
    masked = gw.call("/v1/uplinks/details", {"name": name, "transport": transport})[1]["masked_config"]
    status, reply = gw.update(name, transport, masked.replace("Jc = 5", "Jc = 6"))
    assert (status, reply) == (200, mutation("updated", name, transport, True))
    assert sandbox.unit(unit)["restarts"] == 1
    record = gw.record(transport, name)
    assert config_value(record["config"], "Jc") == "6"
    assert config_value(record["config"], "PrivateKey") == PRIVATE
    assert config_value(record["config"], "PresharedKey") == PRESHARED
    assert gw.provider(transport, name) == record["config"]
    assert gw.routes() == routes, "an update that keeps endpoint and networks keeps the routes"

    # A new endpoint and network move the routes with the tunnel.
    status, reply = gw.update(name, transport, awg2_text(endpoint=f"{UP2}:51820", allowed="10.21.0.0/16", jc=6))
    assert (status, reply) == (200, mutation("updated", name, transport, True))
    assert sandbox.unit(unit)["restarts"] == 2
    assert gw.routes() == uplink_routes(name, UP2, ["10.21.0.0/16"])
    assert gw.route_state(transport, name)["endpoint"]["prefix"] == f"{UP2}/32"
    assert gw.state()["uplink_routes"][f"{transport}/{name}"] == route_record(name, transport, UP2)


def test_a_failed_restart_puts_the_old_configuration_back(gw, sandbox):
    name, transport = "rb2", "amneziawg"
    unit = unit_name(transport, name)
    gw.create(name, transport, awg2_text())
    gw.enable(name, transport)
    cases = [
        # knob, code, restarts that reach the unit (the update's and the rollback's)
        (("fail-once", "systemctl", "restart"), "VPN_LIFECYCLE_FAILED", 1),
        (("unit-fails", unit, "restart-inactive"), "VPN_TUNNEL_NOT_READY", 2),
    ]
    # Another endpoint, network and address: routes and interface must return too.
    other = awg2_text(endpoint=f"{UP2}:51820", address="10.8.0.3/32", allowed="10.21.0.0/16")
    for knob, code, restarts in cases:
        before = (gw.provider(transport, name), gw.record(transport, name), gw.state(), gw.routes(),
                  gw.route_state(transport, name))
        counted = sandbox.unit(unit)["restarts"]
        sandbox.knob(*knob)
        status, reply = gw.update(name, transport, other)
        assert (status, reply) == (400, error(code)), knob
        after = (gw.provider(transport, name), gw.record(transport, name), gw.state(), gw.routes(),
                 gw.route_state(transport, name))
        assert after == before, knob
        assert sandbox.unit(unit)["restarts"] - counted == restarts, knob
        assert (sandbox.unit(unit)["active"], sandbox.unit(unit)["enabled"]) == ("active", True), knob
        assert gw.interface_addresses(name) == ["10.8.0.2/32"], "the unit runs the old file again"

    # A restart that keeps failing defeats the rollback's restart too: the
    # old file is back, and the caller learns that the rollback failed.
    stored = gw.provider(transport, name), gw.record(transport, name)
    sandbox.knob("unit-fails", unit, "restart")
    status, reply = gw.update(name, transport, other)
    assert (status, reply) == (400, error("VPN_ROLLBACK_FAILED"))
    assert (gw.provider(transport, name), gw.record(transport, name)) == stored


def test_delete_refuses_a_running_uplink_and_removes_a_stopped_one(gw, sandbox):
    name, transport = "del3", "amneziawgv3"
    body = {"name": name, "transport": transport, "confirm": True}
    gw.create(name, transport, awg3_text())
    gw.enable(name, transport)
    before, routes = gw.tree(), gw.routes()
    assert gw.call("/v1/uplinks/delete", body) == (400, error("VPN_TUNNEL_ACTIVE"))
    assert gw.call("/v1/uplinks/delete", {**body, "confirm": False}) == (400, error("VPN_DELETE_CONFIRMATION_REQUIRED"))
    assert (gw.tree(), gw.routes()) == (before, routes)

    assert gw.toggle(name, transport, False)[0] == 200
    # Disabled, but its unit was started by hand: still running, still refused.
    sandbox.run("systemctl", "start", unit_name(transport, name))
    assert gw.call("/v1/uplinks/delete", body) == (400, error("VPN_TUNNEL_ACTIVE"))
    sandbox.run("systemctl", "stop", unit_name(transport, name))

    assert gw.call("/v1/uplinks/delete", body) == (200, mutation("deleted", name, transport, False))
    assert gw.record(transport, name) is None and gw.provider(transport, name) is None
    assert gw.route_state(transport, name) is None and gw.routes() == set()
    assert f"{transport}/{name}" not in (gw.state().get("uplink_routes") or {})
    assert gw.call("/v1/uplinks/delete", body) == (400, error("VPN_TUNNEL_NOT_FOUND"))


ADOPT_CASES = [
    # name, transport, configuration, how the unit was left, runs at boot
    ("adp2", "amneziawg", awg2_text(), ["enable", "--now"], True),
    ("adp3", "amneziawgv3", awg3_text(), ["start"], False),
]


@pytest.mark.parametrize("name,transport,text,how,at_boot", ADOPT_CASES, ids=[c[0] for c in ADOPT_CASES])
def test_adopt_keeps_the_state_of_an_unmanaged_tunnel(gw, sandbox, name, transport, text, how, at_boot):
    unit = unit_name(transport, name)
    sandbox.write(gw.provider_path(transport, name), text)
    sandbox.run("systemctl", *how, unit)
    body = {"name": name, "transport": transport, "confirm": True}
    before = gw.tree()
    status, reply = gw.call("/v1/uplinks/create", text_input(name, transport, text))
    assert (status, reply) == (400, error("VPN_TUNNEL_EXISTS")), "an unmanaged tunnel is adopted, not created"
    assert gw.call("/v1/uplinks/adopt", {**body, "confirm": False}) == (400, error("VPN_ADOPT_CONFIRMATION_REQUIRED"))
    assert gw.tree() == before

    status, reply = gw.call("/v1/uplinks/adopt", body)
    assert (status, reply) == (200, {"state": "adopted", "name": name, "transport": transport, "active": True,
                                     "autostart": at_boot})
    record = gw.record(transport, name)
    assert (record["enabled"], record["method"], record["route_all_traffic"]) == (at_boot, "text", False)
    assert config_value(record["config"], "Table") == "off"
    assert gw.provider(transport, name) == text, "adopting leaves the provider file alone"
    assert (sandbox.unit(unit)["active"], sandbox.unit(unit)["enabled"]) == ("active", at_boot)
    host = config_value(text, "Endpoint").rsplit(":", 1)[0]
    assert gw.state()["uplink_routes"][f"{transport}/{name}"] == route_record(name, transport, host)
    assert gw.routes() == (uplink_routes(name, host, managed_prefixes(text)) if at_boot else set())
    assert gw.call("/v1/uplinks/adopt", body) == (400, error("VPN_TUNNEL_EXISTS"))


def test_system_uplinks_are_created_refused_twice_and_deleted(gw):
    before = gw.tree()
    made = {"uplink": {"name": "wan2"}, "egress_interface": "@system:wan2"}
    assert gw.call("/v1/uplinks/preview", {"name": " wan2 ", "transport": "system"}) == (200, made)
    assert gw.tree() == before, "a preview of a system uplink stores nothing"
    assert gw.call("/v1/uplinks/create", {"name": " wan2 ", "transport": " System "}) == (200, made)
    assert "wan2" in gw.state()["system_uplinks"]
    for path in ("/v1/uplinks/preview", "/v1/uplinks/create"):
        assert gw.call(path, {"name": "wan2", "transport": "system"}) == (409, error("AWG_SYSTEM_UPLINK_EXISTS"))
    stored = gw.tree()
    for bad in (".", "..", "a" * 16, "in side", ""):
        assert gw.call("/v1/uplinks/create", {"name": bad, "transport": "system"}) == (
            400, error("VPN_INVALID_NAME")), bad
    assert gw.tree() == stored

    delete = {"name": "wan2", "transport": "system", "confirm": True}
    # Deletion takes the name exactly as sent.
    assert gw.call("/v1/uplinks/delete", {**delete, "name": " wan2"}) == (404, error("AWG_SYSTEM_UPLINK_NOT_FOUND"))
    assert gw.call("/v1/uplinks/delete", delete) == (200, {"ok": True})
    assert "wan2" not in (gw.state().get("system_uplinks") or {})
    assert gw.call("/v1/uplinks/delete", delete) == (404, error("AWG_SYSTEM_UPLINK_NOT_FOUND"))


def good(**extra):
    return {**text_input("bad2", "amneziawg", awg2_text()), **extra}


def good3(text):
    return text_input("bad3", "amneziawgv3", text)


def ref(**extra):
    return {"name": "bad2", "transport": "amneziawg", **extra}


BAD_INPUT = [
    # path, body, status, code
    ("preview", b'{"name": "bad2", ', 400, "BAD_REQUEST"),
    ("create", b"", 400, "BAD_REQUEST"),
    ("create", good(colour="red"), 400, "BAD_REQUEST"),
    ("create", json.dumps(good()).encode() * 2, 400, "BAD_REQUEST"),
    ("update", {**edit_input("bad2", "amneziawg", awg2_text()), "force": True}, 400, "BAD_REQUEST"),
    ("toggle", b"[]", 400, "BAD_REQUEST"),
    ("details", ref(colour="red"), 400, "BAD_REQUEST"),
    ("adopt", b"{", 400, "VPN_ADOPT_CONFIRMATION_REQUIRED"),
    ("delete", ref(confirm=True, force=True), 400, "VPN_DELETE_CONFIRMATION_REQUIRED"),
    ("preview", good(transport="wireguard"), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("create", good(transport="wireguard"), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("create", good(transport="openvpn"), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("create", good(transport=""), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("details", ref(transport=" AmneziaWGv3 "), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("details", ref(transport="wireguard"), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("toggle", ref(transport="wireguard", enabled=True), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("adopt", ref(transport="wireguard", confirm=True), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("delete", ref(transport="wireguard", confirm=True), 400, "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("update", {**edit_input("bad2", "amneziawg", awg2_text()), "current_name": ""}, 400,
     "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("update", {**edit_input("bad2", "amneziawg", awg2_text()), "current_transport": "amneziawgv3"}, 400,
     "AWG_GATEWAY_UPLINK_PROTOCOL_INVALID"),
    ("create", good(name="."), 400, "VPN_INVALID_NAME"),
    ("create", good(name=".."), 400, "VPN_INVALID_NAME"),
    ("create", good(name="a" * 16), 400, "VPN_INVALID_NAME"),
    ("preview", good(name="a/b"), 400, "VPN_INVALID_NAME"),
    ("preview", good(config_text=awg2_text(endpoint="[2001:db8::1]:51820")), 400,
     "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"),
    ("create", good(config_text=awg2_text(endpoint="vpn.example.test:443")), 400,
     "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"),
    ("create", good3(awg3_text(endpoint="[2001:db8::1]:51820")), 400, "AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED"),
    ("create", good(config_text=awg2_text(endpoint=UP1)), 400, "VPN_CONFIG_INVALID"),
    ("create", good(config_text=awg2_text().replace("Jc = 4\n", f"Jc = 4\nHeaderProtectionKey = {HEADER_KEY}\n")),
     400, "VPN_CONFIG_INVALID"),
    ("create", good3(awg3_text().replace("RandomTrailers = on\n", "")), 400, "VPN_CONFIG_INVALID"),
    ("create", link_input("bad2", "amneziawg", "vpn://not base64!"), 400, "VPN_URI_INVALID"),
    ("create", {**good(), "method": "manual"}, 400, "VPN_METHOD_NOT_ALLOWED"),
    ("details", ref(), 400, "VPN_TUNNEL_NOT_FOUND"),
    ("toggle", ref(enabled=True), 503, "VPN_TUNNEL_NOT_FOUND"),
]


def test_bad_input_is_refused_and_writes_nothing(gw, sandbox):
    before = gw.tree()
    got = []
    for path, body, status, code in BAD_INPUT:
        reply = gw.call(f"/v1/uplinks/{path}", body)
        if reply != (status, error(code)):
            got.append((path, body, reply))
        assert gw.tree() == before, (path, body)
    assert not got, "\n".join(f"{p} {b!r}: answered {r}" for p, b, r in got)

    # An address written as IPv4-mapped IPv6 is an IPv4 endpoint.
    status, reply = gw.call("/v1/uplinks/preview", good(config_text=awg2_text(endpoint=f"[::ffff:{UP1}]:51820")))
    assert (status, reply["route"]["endpoint"]) == (200, UP1)

    # A configuration the transport's own tool rejects is not taken.
    sandbox.knob("fail-once", "awg-quick", "strip")
    assert gw.call("/v1/uplinks/create", good()) == (400, error("VPN_CONFIG_PREFLIGHT_FAILED"))
    assert gw.tree() == before
    assert gw.call("/v1/uplinks/create", good())[0] == 200, "the same configuration passes once the tool accepts it"


def test_uplinks_need_the_wan_device_and_next_hop(gateway):
    """Started without VELMOR_UPLINK_DEVICE and VELMOR_UPLINK_GATEWAY."""
    gw = Gateway(gateway, gateway.box)
    before = gw.tree()
    for path in ("preview", "create"):
        assert gw.call(f"/v1/uplinks/{path}", good()) == (400, error("AWG_GATEWAY_UPLINK_ROUTE_UNAVAILABLE")), path
    assert gw.tree() == before


#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the shapes users and other programs really send: AmneziaWG 2
and 3 client files with obfuscation keys and I1..I5 packets, plain WireGuard
files, masked previews sent back for an edit, share links as the export
writes them and as older clients wrote them, and the JSON of the uplink
input. Run it again after changing a seed; the output is deterministic.
"""

import base64
import hashlib
import json
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MASK = "********"


def key(name):
    """A 32-byte key in standard Base64, fixed per name."""
    return base64.b64encode(hashlib.sha256(name.encode()).digest()).decode()


PRIVATE, PUBLIC, PRESHARED, HEADER = key("private"), key("public"), key("preshared"), key("header")

# AmneziaWG 1.5 signature packets: bytes, random bytes, counter, time stamp.
PACKETS = [
    "<b 0xc70000000108ce1bf31eec7d93360000449e227e4596ed7f75c4d35ce31880b4133107c822c6355b51f0d7c1bba96d5c210a48aca01885fed0871cfc37d59137d73b506dc013bb4a13c060ca5b04b7ae215af71e37d6e8ff1db235f9fe0c25cb8b492471054a7c8d0d6077d430d07f6e87a8699287f6e69f54263c7334a8e144a29851429bf2e350e519445172d36953e96085110ce1fb641e5efad42c0feb4711ece959b72cc4d6f3c1e83251adb572b921534f6ac4b10927167f41fe50040a75acef62f45bded67c0b45b9d655ce374589cad6f568b8475b2e8921ff98628f86ff2eb5bcce6f3ddb7dc89e37c5b5e78ddc8d93a58896e530b5f9f1448ab3b7a1d1f24a63bf981634f6183a21af310ffa52e9ddf5521561760288669de01a5f2f1a4f922e68d0592026bbe4329b654d4f5d6ace4f6a23b8560b720a5350691c0037b10acfac9726add44e7d3e880ee6f3b0d6429ff33655c297fee786bb5ac032e48d2062cd45e305e6d8d8b82bfbf0fdbc5ec09943d1ad02b0b5868ac4b24bb10255196be883562c35a713002014016b8cc5224768b3d330016cf8ed9300fe6bf39b4b19b3667cddc6e7c7ebe4437a58862606a2a66bd4184b09ab9d2cd3d3faed4d2ab71dd821422a9540c4c5fa2a9b2e6693d411a22854a8e541ed930796521f03a54254074bc4c5bca3a84a0d4c60>",
    "<r 16><c><t>",
    "<b 0x12345678><r 32>",
    "<c><b 0xdeadbeef><t><r 8>",
    "<b 0x00>",
]

WIREGUARD = (
    "# home office\r\n[Interface]\r\nAddress = 10.8.0.2/32, fd00::2/128\r\n"
    f"PrivateKey = {PRIVATE}\r\nDNS = 1.1.1.1, 1.0.0.1\r\n\r\n[Peer]\r\n; the provider\r\n"
    f"Endpoint = 198.51.100.10:51820\r\nPublicKey = {PUBLIC}\r\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\r\nPersistentKeepalive = 25\r\n"
)

OBFUSCATION = (
    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 52\nS2 = 134\nS3 = 12\nS4 = 8\n"
    "H1 = 1714239041\nH2 = 1129418562\nH3 = 2085307234\nH4 = 843721955\n"
)
IPACKETS = "".join(f"I{i + 1} = {p}\n" for i, p in enumerate(PACKETS))

AWG2 = (
    f"[Interface]\nPrivateKey = {PRIVATE}\nAddress = 10.8.0.2/32\nDNS = 1.1.1.1, 1.0.0.1\nMTU = 1280\n"
    f"{OBFUSCATION}{IPACKETS}Table = 51820\n\n[Peer]\nPublicKey = {PUBLIC}\n"
    f"PresharedKey = {PRESHARED}\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.test:443\n"
    "PersistentKeepalive = 25\n"
)

V3_KEYS = (
    f"HeaderProtectionKey = {HEADER}\nRekeyAfterTime = 120\nRekeyTimeout = 5\nRejectAfterTime = 180\n"
    "KeepaliveTimeout = 10\nMaxHandshakeAttempts = 20\nRandomTrailers = on\nDisableCookies = off\n"
)

AWG3 = (
    f"[Interface]\nPrivateKey = {PRIVATE}\nAddress = 10.9.0.2/32, fd00:9::2/128\nDNS = 9.9.9.9\n"
    f"{OBFUSCATION}{IPACKETS}{V3_KEYS}\n[Peer]\nPublicKey = {PUBLIC}\nPresharedKey = {PRESHARED}\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = [2001:db8::1]:51820\nPersistentKeepalive = 20-25\n"
)


def masked(text):
    for secret in (PRIVATE, PRESHARED, HEADER):
        text = text.replace(secret, MASK)
    return text


# The first byte picks the generation: "0" WireGuard, "1" AmneziaWG 2,
# "2" AmneziaWG 3 (its value modulo 3).
PARSE_WG = {
    "wireguard_crlf_comments": "0" + WIREGUARD,
    "wireguard_lone_cr": "0" + WIREGUARD.replace("\r\n", "\r"),
    "awg2_full": "1" + AWG2,
    "awg3_full": "2" + AWG3,
    "awg2_masked_preview": "1" + masked(AWG2),
    "awg3_masked_preview": "2" + masked(AWG3),
    "awg2_public_mask": "1" + AWG2.replace("DNS = 1.1.1.1, 1.0.0.1", "DNS = " + MASK),
    "awg2_remarks_and_spacing": "1" + (
        f"; exported by a phone\n  [ Interface ]  \n\tPrivateKey={PRIVATE}\nAddress = 10.8.0.2/32\n"
        "DNS = 1.1.1.1 # the router's own\n"
        f"Jc = 3\n# I1 left out\nI2 = <r 8>\n\n\n[Peer]\r\nPublicKey= {PUBLIC}\r\n"
        "AllowedIPs =10.0.0.0/8,192.168.0.0/16\r\nEndpoint = 203.0.113.7:1\r\n"
    ),
    "wireguard_two_peers": "0" + WIREGUARD + "\r\n[Peer]\r\nPublicKey = " + key("second") +
                           "\r\nAllowedIPs = 10.0.0.0/8\r\nEndpoint = 203.0.113.9:51820\r\n",
    "wireguard_peer_first": "0" + WIREGUARD.split("\r\n\r\n")[1] + "\r\n" + WIREGUARD.split("\r\n\r\n")[0],
    "wireguard_lower_case": "0" + WIREGUARD.replace("[Interface]", "[interface]").replace("DNS", "dns"),
    "wireguard_awg_keys": "0" + WIREGUARD.replace("DNS = ", "Jc = 4\r\nDNS = "),
    "awg2_v3_keys": "1" + AWG2.replace("MTU = 1280\n", "MTU = 1280\n" + V3_KEYS),
    "awg3_bad_values": "2" + AWG3.replace("RandomTrailers = on", "RandomTrailers = On")
                                 .replace("RekeyTimeout = 5", "RekeyTimeout = 0")
                                 .replace("20-25", "25-20"),
    "awg3_minimal": "2" + (
        f"[Interface]\nPrivateKey = {PRIVATE}\nAddress = 10.9.0.2/32\n{V3_KEYS}\n[Peer]\n"
        f"PublicKey = {PUBLIC}\nAllowedIPs = ::/0\nEndpoint = gw.example.test:65535\n"
    ),
    "wireguard_bad_addresses": "0" + WIREGUARD.replace("10.8.0.2/32", "10.8.0.2")
                                              .replace("::/0", "::/0,")
                                              .replace("198.51.100.10:51820", "2001:db8::1:0"),
}


def lengthPrefixed(payload):
    data = payload.encode()
    return struct.pack(">I", len(data)) + zlib.compress(data, 9)


def urlSafe(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def amneziaDocument(last_config, **extra):
    awg = {"last_config": last_config, "port": "51820", "transport_proto": "udp"}
    doc = {
        "containers": [{"container": "amnezia-awg", "awg": awg}],
        "defaultContainer": "amnezia-awg",
        "description": "home",
        "dns1": "1.1.1.1",
        "dns2": "1.0.0.1",
        "hostName": "198.51.100.10",
    }
    doc.update(extra)
    return json.dumps(doc)


CONFIG_WITH_PLACEHOLDERS = AWG2.replace("DNS = 1.1.1.1, 1.0.0.1", "DNS = $PRIMARY_DNS, $SECONDARY_DNS") \
                               .replace("I5 = <b 0x00>", "I5 = ")
FIELDS = {
    "client_priv_key": PRIVATE, "client_ip": "10.8.1.2", "server_pub_key": PUBLIC,
    "psk_key": PRESHARED, "mtu": 1280, "Jc": 4, "Jmin": 40, "Jmax": 70, "S1": 52, "S2": 134,
    "H1": 1714239041, "H2": 1129418562, "H3": 2085307234, "H4": 843721955, "I1": PACKETS[1],
    "hostName": "198.51.100.10", "port": 51820, "allowed_ips": ["0.0.0.0/0", "::/0"],
    "persistent_keep_alive": "25",
}
TWO_CONTAINERS = json.dumps({
    "containers": [
        {"container": "amnezia-openvpn", "openvpn": {"last_config": "{}"}},
        {"container": "amnezia-awg", "awg": {"last_config": {"config": WIREGUARD}}},
    ],
    "defaultContainer": "amnezia-awg",
})
PLAIN_TEXT = AWG2.replace("\n", "\\n")  # escaped line ends in one JSON string

VPN_URI = {
    "link_config_string": "vpn://" + urlSafe(lengthPrefixed(amneziaDocument(
        json.dumps({"config": CONFIG_WITH_PLACEHOLDERS, "hostName": "ignored"})))),
    "link_fields_object": "vpn://" + urlSafe(lengthPrefixed(amneziaDocument(FIELDS))),
    "link_two_containers": "VPN://" + urlSafe(lengthPrefixed(TWO_CONTAINERS)),
    "link_escaped_newlines": "vpn://" + urlSafe(lengthPrefixed(amneziaDocument({"config": PLAIN_TEXT}))),
    "link_awg_plain_text": "awg://" + urlSafe(lengthPrefixed(AWG3)),
    "link_amnezia_standard_padded": "amnezia://" + base64.b64encode(lengthPrefixed(AWG2)).decode(),
    "link_no_length_prefix": "vpn://" + urlSafe(zlib.compress(AWG2.encode())),
    "link_uncompressed_bom": "vpn://" + base64.b64encode(b"\xef\xbb\xbf  " + AWG3.encode()).decode(),
    "link_wrapped_lines": "  vpn://" + "\n".join(
        (lambda s: [s[i:i + 64] for i in range(0, len(s), 64)])(urlSafe(lengthPrefixed(AWG2)))) + "\r\n",
    "link_wrong_length": "vpn://" + urlSafe(struct.pack(">I", 7) + zlib.compress(AWG2.encode())),
    "payload_json": amneziaDocument({"config": AWG2}),
    "payload_text_bom": "\ufeff" + AWG2,
    "payload_json_numbers": amneziaDocument(json.dumps({**FIELDS, "mtu": 1280.5, "port": 5.1e4})),
    "zlib_stream": zlib.compress(AWG2.encode()),
}


def uplinkInput(**fields):
    record = {"name": "office", "transport": "amneziawg", "method": "text",
              "manual": {"endpoint": "", "username": "", "password": ""}, "route_all_traffic": False}
    record.update(fields)
    return json.dumps(record)


REQUEST = {
    "input_text_awg2": uplinkInput(config_text=AWG2),
    "input_text_wireguard": uplinkInput(name=" home ", transport="WireGuard", method=" TEXT ",
                                        config_text=WIREGUARD, route_all_traffic=True),
    "input_vpn_url_awg3": uplinkInput(transport="amneziawgv3", method="vpn_url",
                                      vpn_uri=VPN_URI["link_awg_plain_text"]),
    "input_edit_masked": uplinkInput(current_name="office", current_transport="amneziawg",
                                     method="current", config_text=masked(AWG2)),
    "input_manual": uplinkInput(transport="pptp", method="manual",
                                manual={"endpoint": "vpn.example.test", "username": "u", "password": "p",
                                        "preshared_key": "k", "routes": ["10.0.0.0/8"],
                                        "dns": ["1.1.1.1"]}),
    "input_attachments": uplinkInput(transport="openvpn", attachments={"ca.crt": "-----BEGIN-----",
                                                                        "ta.key": "x"}),
    "input_unknown_key": '{"name":"a","nope":1}',
    "input_trailing": uplinkInput() + " {}",
    "input_escapes": '{"name":"\\u006fffice","transport":"amneziawg","method":"text",'
                     '"config_text":"[Interface]\\r\\nPrivateKey = \\u0000"}',
    "target_api": "/api/uplinks",
    "target_query": "/api/uplinks/office/preview?transport=amneziawg&x=%20y",
    "target_bare_query": "/api/status?",
    "target_escaped_slash": "/api/uplinks/a%2Fb",
    "target_escaped_letter": "/api/%75plinks",
    "target_dot_segments": "/api/./uplinks/../status",
    "target_double_slash": "//api//uplinks",
    "target_utf8": "/api/uplinks/%C3%A9t%C3%A9",
    "target_bad_escape": "/api/%zz",
    "target_absolute": "http://localhost/api/status",
}

SEEDS = {"parse_wg_fuzz": PARSE_WG, "vpn_uri_fuzz": VPN_URI, "request_fuzz": REQUEST}


def main():
    for target, seeds in SEEDS.items():
        directory = os.path.join(HERE, "corpus", target)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        for name, text in seeds.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode())


if __name__ == "__main__":
    main()

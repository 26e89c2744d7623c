#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the shapes users and other programs really send: AmneziaWG 2
and 3 client files with obfuscation keys and I1..I5 packets, plain WireGuard
files, masked previews sent back for an edit, share links as the export
writes them and as older clients wrote them, the JSON of the uplink input,
DNS replies as resolvers send them (and as broken or hostile ones might),
and access lists as administrators type and paste them. Run it again after
changing a seed; the output is deterministic.
"""

import base64
import hashlib
import ipaddress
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

# DNS replies, written byte by byte so that the seeds can carry exactly the
# compression pointers and the faults a library would refuse to pack.
QR, TC, RD, RA = 0x8000, 0x0200, 0x0100, 0x0080
RCODE_SERVFAIL, RCODE_NXDOMAIN, RCODE_REFUSED = 2, 3, 5
T_A, T_NS, T_CNAME, T_SOA, T_MX, T_TXT, T_AAAA, T_OPT = 1, 2, 5, 6, 15, 16, 28, 41
QNAME_AT = 12  # the question's name follows the header
REPLY_ID = 0x5CA1
ASKED = "example.com"


def dnsName(name):
    """A name in wire form without compression, a final dot or not; labels
    given as bytes are taken as they are, so that one may hold a dot."""
    if isinstance(name, str):
        name = name.removesuffix(".")
    labels = name if isinstance(name, list) else (name.split(".") if name else [])
    out = b""
    for label in labels:
        raw = label if isinstance(label, bytes) else label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def pointer(offset):
    return struct.pack(">H", 0xC000 | offset)


def question(name, qtype, qclass=1):
    return dnsName(name) + struct.pack(">HH", qtype, qclass)


def record(owner, rtype, ttl, rdata, rclass=1):
    """One resource record; `owner` is wire bytes (a name or a pointer)."""
    return owner + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def a(text, ttl=300, owner=pointer(QNAME_AT)):
    return record(owner, T_A, ttl, ipaddress.IPv4Address(text).packed)


def aaaa(text, ttl=300, owner=pointer(QNAME_AT)):
    return record(owner, T_AAAA, ttl, ipaddress.IPv6Address(text).packed)


def cname(target, ttl=300, owner=pointer(QNAME_AT)):
    return record(owner, T_CNAME, ttl, target if isinstance(target, bytes) else dnsName(target))


def message(questions, answers=(), authority=(), additional=(), flags=QR | RD | RA, rcode=0,
            qid=REPLY_ID, counts=None):
    sections = [list(questions), list(answers), list(authority), list(additional)]
    counts = counts or [len(s) for s in sections]
    return struct.pack(">HHHHHH", qid, flags | rcode, *counts) + b"".join(b"".join(s) for s in sections)


def answerTo(qtype, answers=(), name=ASKED, **fields):
    return message([question(name, qtype)], answers, **fields)


# The first byte of an input picks the record type asked (bit 0: AAAA) and
# where the expected ID and name come from (bit 1: a prefix of the input;
# otherwise the reply's own header and question).
def own(qtype, reply):
    return bytes([1 if qtype == T_AAAA else 0]) + reply


def expecting(qtype, qid, name, reply):
    return bytes([3 if qtype == T_AAAA else 2]) + struct.pack(">HB", qid, len(name)) + name.encode() + reply


# Offsets inside a reply to "example.com": the question takes 17 bytes, so
# the first answer starts at 29 and its data at 41.
FIRST_RDATA = QNAME_AT + len(question(ASKED, T_A)) + 12
SOA = dnsName("ns1.example.com") + dnsName("hostmaster.example.com") + \
    struct.pack(">IIIII", 2024, 7200, 900, 1209600, 300)
MX = struct.pack(">H", 10) + dnsName("mail.example.com")
GOOD_A = answerTo(T_A, [a("93.184.216.34"), a("93.184.216.35", ttl=60)])

DNS_REPLY = {
    "a_two_addresses": own(T_A, GOOD_A),
    "a_expected_by_prefix": expecting(T_A, REPLY_ID, ASKED, GOOD_A),
    "aaaa_address": own(T_AAAA, answerTo(T_AAAA, [aaaa("2001:db8::1", ttl=3600)])),
    "aaaa_mapped_and_ttl_zero": own(T_AAAA, answerTo(T_AAAA, [aaaa("::ffff:192.0.2.7", ttl=120),
                                                              aaaa("2001:db8::2", ttl=0)])),
    "a_large_ttl_and_ttl_zero": own(T_A, answerTo(T_A, [a("198.51.100.1", ttl=0xFFFFFFFF),
                                                        a("198.51.100.2", ttl=0)])),
    # The alias target's own addresses come in the same reply, its owner
    # compressed to the alias's data.
    "a_alias_then_target": own(T_A, answerTo(T_A, [cname("cdn.example.net", ttl=600),
                                                   a("203.0.113.5", owner=pointer(FIRST_RDATA))])),
    "aaaa_alias_chain_upper_case": own(T_AAAA, answerTo(T_AAAA, [
        cname("www.example.org", ttl=900),
        cname("Edge.CDN.Example.NET.", owner=pointer(FIRST_RDATA)),
        aaaa("2001:db8:cafe::5", owner=dnsName("edge.cdn.example.net"))])),
    "a_alias_compressed_into_question": own(T_A, answerTo(T_A, [
        cname(bytes([5]) + b"Alias" + pointer(QNAME_AT), ttl=30)], name="Example.COM")),
    "a_two_aliases_last_wins": own(T_A, answerTo(T_A, [cname("first.example.net"),
                                                       cname("second.example.net", ttl=45)])),
    "a_alias_to_itself_ttl_zero": own(T_A, answerTo(T_A, [cname(pointer(QNAME_AT), ttl=0)])),
    "nxdomain_with_soa": own(T_A, answerTo(T_A, authority=[record(dnsName("com"), T_SOA, 900, SOA)],
                                           rcode=RCODE_NXDOMAIN)),
    "nxdomain_without_question": own(T_AAAA, message([], rcode=RCODE_NXDOMAIN)),
    "nxdomain_other_question": expecting(T_A, REPLY_ID, "example.org",
                                         answerTo(T_A, rcode=RCODE_NXDOMAIN)),
    "servfail": own(T_A, answerTo(T_A, rcode=RCODE_SERVFAIL)),
    "refused_with_answer": own(T_AAAA, answerTo(T_AAAA, [aaaa("2001:db8::9")], rcode=RCODE_REFUSED)),
    "truncated": own(T_A, answerTo(T_A, flags=QR | RD | RA | TC)),
    "truncated_partial_answer": own(T_AAAA, answerTo(T_AAAA, [aaaa("2001:db8::a")], flags=QR | RD | RA | TC)),
    "wrong_id": expecting(T_A, REPLY_ID + 1, ASKED, GOOD_A),
    "wrong_name": expecting(T_A, REPLY_ID, "example.org", GOOD_A),
    "name_with_final_dot": expecting(T_A, REPLY_ID, ASKED + ".", GOOD_A),
    "wrong_type": own(T_AAAA, GOOD_A),
    "class_chaos": own(T_A, message([question(ASKED, T_A, qclass=3)], [a("192.0.2.1")])),
    "query_not_reply": own(T_A, answerTo(T_A, flags=RD)),
    "two_questions": own(T_A, message([question(ASKED, T_A), question(ASKED, T_AAAA)], [a("192.0.2.2")])),
    "a_beside_other_types": own(T_A, answerTo(T_A, [
        aaaa("2001:db8::3"), record(pointer(QNAME_AT), T_MX, 300, MX),
        record(pointer(QNAME_AT), T_TXT, 300, b"\x0bv=spf1 -all"), a("192.0.2.3"), a("192.0.2.3", ttl=5)],
        authority=[record(dnsName("example.com"), T_NS, 86400, dnsName("ns1.example.com"))],
        additional=[a("192.0.2.53", owner=dnsName("ns1.example.com")),
                    record(b"\0", T_OPT, 0, b"", rclass=1232)])),
    "a_owned_by_another_name": own(T_A, answerTo(T_A, [a("192.0.2.4", owner=dnsName("example.net"))])),
    "a_many_addresses": own(T_A, answerTo(T_A, [a(f"10.0.{i}.{i * 7 % 256}", ttl=i + 1) for i in range(40)])),
    "aaaa_longest_name": own(T_AAAA, answerTo(T_AAAA, [aaaa("2001:db8::4")],
                                              name=".".join([c * 63 for c in "abc"] + ["d" * 61]))),
    "label_with_dot_and_space": own(T_A, message(
        [dnsName([b"a.b c", b"\xffX", b"test"]) + struct.pack(">HH", T_A, 1)], [a("192.0.2.5")])),
    "root_name": own(T_A, message([question("", T_A)], [a("192.0.2.6")])),
    "pointer_loop": own(T_A, answerTo(T_A, [a("192.0.2.7", owner=pointer(FIRST_RDATA - 12))])),
    "pointer_past_end": own(T_A, answerTo(T_A, [a("192.0.2.8", owner=pointer(0x3FFF))])),
    "pointer_into_header": own(T_A, answerTo(T_A, [a("192.0.2.9", owner=pointer(2))])),
    "label_too_long": own(T_A, message([bytes([64]) + b"x" * 64 + b"\0" + struct.pack(">HH", T_A, 1)])),
    "name_too_long": own(T_A, answerTo(T_A, name=".".join(["a" * 63] * 4))),
    "rdata_past_end": own(T_A, GOOD_A[:-2]),
    "a_data_five_bytes": own(T_A, answerTo(T_A, [record(pointer(QNAME_AT), T_A, 300, b"\xc0\0\2\x0a\0")])),
    "aaaa_data_four_bytes": own(T_AAAA, answerTo(T_AAAA, [record(pointer(QNAME_AT), T_AAAA, 300, b"\xc0\0\2\x0b")])),
    "counts_beyond_data": own(T_A, answerTo(T_A, [a("192.0.2.12")], counts=[1, 5, 0, 0])),
    "header_only": own(T_A, message([], counts=[1, 1, 0, 0])),
    "trailing_bytes": own(T_A, GOOD_A + b"\0\0\0junk"),
    "short_header": own(T_A, GOOD_A[:5]),
}

# Access lists: the domain text, a NUL byte, the CIDR text.
def accessList(domains, cidrs=None):
    text = "\n".join(domains).encode()
    return text if cidrs is None else text + b"\0" + "\n".join(cidrs).encode()


ACCESS_LIST = {
    "office_list": accessList(
        ["# blocked for every client", "Example.COM.  # the old portal", "", "// video",
         "video.example.net", "ads.example.org // trackers", "  cdn.example.net\t", "example.com"],
        ["# ranges", "192.168.1.10/24", "192.168.1.10", "10.0.0.0/8 // office", "",
         "2001:db8:1::5/48", "2001:DB8:1::/48", "::1", "0.0.0.0/0", "::/0"]),
    "international_names": accessList(
        ["bücher.example", "xn--bcher-kva.example", "ПРИМЕР.рф", "例子.测试", "straße.de",
         "ÉCOLE.fr.", "example\u3002com", "ｅｘａｍｐｌｅ．ｃｏｍ", "مثال.إختبار"]),
    "crlf_and_unicode_spaces": "example.com\r\n\u00a0example.net\u3000\r\n\t# note\r\n".encode(),
    "only_comments": accessList(["# nothing yet", "// still nothing", "   ", "#"], ["// none", ""]),
    "empty": b"",
    "empty_domains": accessList([], ["203.0.113.0/24"]),
    "single_label": accessList(["localhost", "intranet", "co.uk"]),
    "address_in_domains": accessList(["example.com", "", "10.0.0.1"]),
    "ipv6_in_domains": accessList(["[2001:db8::1]", "2001:db8::1"]),
    "wildcard": accessList(["example.com", "*.example.com"]),
    "underscore_and_hyphens": accessList(["_dmarc.example.com", "-start.example", "end-.example",
                                          "ab--cd.example", "xn--abc.example"]),
    "long_label": accessList(["a" * 63 + ".example", "b" * 64 + ".example"]),
    "long_name": accessList([".".join(["a" * 63] * 3 + ["b" * 61]), ".".join(["a" * 63] * 3 + ["b" * 62])]),
    "empty_labels": accessList(["example.com..", ".example.com", "a..b"]),
    "joiners_and_bidi": accessList(["a\u200db.example", "\u05d0\u05d1\u05d2.example",
                                    "\u05d0\u05d1-1.example", "xn--bcher-kva.example\u200c"]),
    "url_and_path": accessList(["https://example.com/", "example.com:443", "example.com\\x", "exa mple.com"]),
    "bad_cidr_after_good_domains": accessList(["example.com"], ["10.0.0.0/8", "::ffff:10.0.0.1"]),
    "bad_domain_before_bad_cidr": accessList(["ok.example", "", "", "", "", "", "bad_.exa mple"],
                                             ["", "10.0.0.0/33"]),
    "mapped_ranges": accessList([], ["::ffff:0:0/96", "::ffff:192.0.2.1/128", "::10.0.0.1", "64:ff9b::/96"]),
    "zones_and_odd_forms": accessList([], ["fe80::1%eth0", "fe80::/10%eth0", "010.0.0.1", "10.0.0.0/08",
                                           "10.0.0.0/ 8", "1.2.3", "10.0.0.0/-1", "2001:db8::/129"]),
    "duplicate_prefixes": accessList(["example.com", "EXAMPLE.com", "example.com."],
                                     ["10.1.2.3/8", "10.0.0.0/8", "10.255.255.255/8", "2001:db8::1/32",
                                      "2001:db8::/32", "192.0.2.1/32", "192.0.2.1"]),
    "comment_markers_inside": accessList(["example.com#x", "example.net//x", "a/b.example", "#//"],
                                         ["10.0.0.0/8#x", "10.0.0.0//8", "/", "//"]),
    "invalid_utf8": b"exa\xffmple.com\n\xc3\x28.example\0" + b"10.0.0.\xff",
    "many_entries": accessList([f"host{i}.example" for i in range(60)],
                               [f"10.{i}.0.0/16" for i in range(60)] +
                               [f"2001:db8:{i:x}::/48" for i in range(30)]),
}

# The daemon's state files, as the release that writes them lays them out:
# compact JSON, sorted map keys. The first byte says which file it is.
GATEWAY, SERVER_RECORD, CLIENTS, UPLINK_RECORD = 0, 1, 2, 3


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=False)


def stateFile(kind, value):
    return bytes([kind]) + (value if isinstance(value, bytes) else compact(value).encode())


ROUTE = {"server_name": "office", "transport": "amneziawgv3", "client_network": "10.77.0.0/24",
         "preferred_egress_interface": "wa3", "egress_interface": "wa3", "access_mode": "client",
         "push_routes": ["0.0.0.0/0"]}
SERVER_INPUT = {"name": "s1", "transport": "amneziawgv3", "listen_address": "0.0.0.0", "listen_port": 51822,
                "server_address": "10.77.0.1/24", "client_network": "10.77.0.0/24", "dns": ["1.1.1.1"],
                "published_endpoint": "203.0.113.2:51822", "internet_access": True, "client_isolation": False}


def client(i, **extra):
    return {"name": f"c{i}", "serial": f"{i:032x}", "address": f"10.77.0.{i + 2}/32", "public_key": key(f"c{i}"),
            "created_at": "2027-01-03T12:00:00.5Z", "expires_at": "", **extra}


STATE_FILES = {
    "gateway_state": stateFile(GATEWAY, {
        "system_uplinks": {"wan2": {"name": "wan2"}}, "schema": 1, "routes": {"office": ROUTE},
        "uplink_routes": {"amneziawgv3/wa3": {"name": "wa3", "transport": "amneziawgv3", "endpoint": "198.51.100.20",
                                               "gateway": "203.0.113.1", "device": "wan0"}}}),
    "gateway_state_before_failover": stateFile(GATEWAY, {"schema": 1, "routes": {"office": {
        k: v for k, v in ROUTE.items() if k != "preferred_egress_interface"}}, "uplink_routes": {}}),
    "gateway_state_corporate": stateFile(GATEWAY, {"schema": 1, "routes": {"corp": {
        **ROUTE, "server_name": "corp", "access_mode": "corporate", "egress_interface": "@system:wan2",
        "preferred_egress_interface": "@system:wan2", "local_networks": ["192.168.10.0/24"],
        "push_routes": ["192.168.10.0/24", "172.31.254.0/24"]}}, "uplink_routes": {}}),
    "gateway_state_fresh": stateFile(GATEWAY, {"schema": 1, "routes": {}, "uplink_routes": {}}),
    "gateway_state_other_schema": stateFile(GATEWAY, {"schema": 2, "routes": {}}),
    "gateway_state_null_routes": stateFile(GATEWAY, {"schema": 1, "routes": None}),
    "gateway_state_truncated": stateFile(GATEWAY, compact({"schema": 1, "routes": {"office": ROUTE}})[:70].encode()),
    "server_record": stateFile(SERVER_RECORD, {"schema": 1, "input": SERVER_INPUT, "enabled": True,
                                               "created_at": "2027-01-03T12:00:00Z",
                                               "updated_at": "2027-01-03T12:30:00.123456789Z"}),
    "server_record_other_name": stateFile(SERVER_RECORD, {"schema": 1, "input": {**SERVER_INPUT, "name": "s2"},
                                                          "enabled": False, "created_at": "", "updated_at": ""}),
    "server_record_openvpn_fields": stateFile(SERVER_RECORD, {
        "schema": 1, "input": SERVER_INPUT, "enabled": False, "created_at": "2027-01-03T12:00:00Z",
        "updated_at": "2027-01-03T12:00:00Z", "ca_expiry": "2127-01-03T12:00:00Z",
        "cert_expiry": "2077-01-03T12:00:00Z", "pptp_risk_accepted": True, "unknown": [1, 2, {"x": None}]}),
    "clients": stateFile(CLIENTS, [client(i) for i in range(4)]),
    "clients_empty": stateFile(CLIENTS, []),
    "clients_without_key": stateFile(CLIENTS, [client(0), {**client(1), "public_key": ""}]),
    "clients_spaced_name": stateFile(CLIENTS, [client(0, name=" c0")]),
    "clients_not_a_list": stateFile(CLIENTS, {"clients": [client(0)]}),
    "clients_nested_text": stateFile(CLIENTS, b'[{"name":"c0","created_at":"x","address":"10.77.0.2/32",'
                                              b'"public_key":"k","serial":"[]{},\"]"}, [], {}]'),
    # Found by this target: a list of null read as no clients while its
    # count refused it.
    "found_clients_null": b'"null',
    "uplink_record": stateFile(UPLINK_RECORD, {
        "schema": 1, "name": "u1", "transport": "amneziawgv3", "method": "vpn_url",
        "config": PARSE_WG["awg3_full"][1:], "enabled": True,
        "created_at": "2027-01-03T12:00:00Z", "updated_at": "2027-01-03T12:00:00Z", "route_all_traffic": False,
        "last_error": "VPN_TUNNEL_NOT_READY", "last_error_at": "2027-01-03T12:01:00Z"}),
    "uplink_record_credentials": stateFile(UPLINK_RECORD, {
        "schema": 1, "name": "u1", "transport": "amneziawgv3", "method": "text", "config": "[Interface]\n",
        "enabled": False, "created_at": "", "updated_at": "", "route_all_traffic": True,
        "auth_username": "user", "auth_password": "pass\u0000word"}),
    "uplink_record_wrong_transport": stateFile(UPLINK_RECORD, {"schema": 1, "name": "u1", "transport": "amneziawg"}),
}

# The access-list store file as saves and refreshes write it.
ACCESS_STORE = {
    "saved_and_resolved": compact({
        "global": {"domains": "blocked.example.test\n# a comment\nother.example.test", "cidrs": "192.0.2.0/24"},
        "servers": {"office": {"domains": "office-only.example", "cidrs": "2001:db8::/32 // v6"}},
        "resolved": {"blocked.example.test": {"addresses": ["192.0.2.10"], "updated_at": 1798977600,
                                               "next_refresh": 1798977900, "stale": False},
                     "other.example.test": {"addresses": [], "updated_at": 0, "next_refresh": 0, "stale": True}}}),
    "empty": compact({"global": {"domains": "", "cidrs": ""}, "servers": {}}),
    "no_resolved": compact({"global": {"domains": "a.example", "cidrs": ""}, "servers": {}}),
    "bad_server_key": compact({"global": {"domains": "", "cidrs": ""}, "servers": {"..": {"domains": "", "cidrs": ""}}}),
    "bad_server_list": compact({"global": {"domains": "", "cidrs": ""},
                                "servers": {"office": {"domains": "exa mple", "cidrs": ""}}}),
    "bad_global_list": compact({"global": {"domains": "", "cidrs": "10.0.0.0/33"}, "servers": {}}),
    "resolved_bad_address": compact({"global": {"domains": "a.example", "cidrs": ""}, "servers": {},
                                     "resolved": {"a.example": {"addresses": ["not-an-address"], "updated_at": 1,
                                                                "next_refresh": 2, "stale": False}}}),
    "unknown_keys": compact({"global": {"domains": "a.example", "cidrs": "", "x": 1}, "servers": {}, "y": [None]}),
    "not_json": "global = everything",
}

# Requests as browsers and strangers send them to the console.
def consoleRequest(method, target, headers=(), body=""):
    lines = [f"{method} {target}"] + [f"{name}: {value}" for name, value in headers]
    return "\n".join(lines) + "\n\n" + body


SAME_ORIGIN = [("Host", "router:8443"), ("Origin", "https://router:8443")]
SIGNED_IN = [("Cookie", "velmor_awg_session=@TOKEN@")]
CONSOLE_REQUEST = {
    "index": consoleRequest("GET", "/", [("Host", "router:8443"), ("Accept-Encoding", "gzip, deflate, br")]),
    "locale": consoleRequest("GET", "/locales/ru.json", [("Accept-Encoding", "gzip;q=0, *")]),
    "head_script": consoleRequest("HEAD", "/app.js"),
    "dot_dot": consoleRequest("GET", "/x/../index.html"),
    "escaped_api": consoleRequest("GET", "/api/%73tatus", SIGNED_IN),
    "empty_query": consoleRequest("GET", "/api/status?", SIGNED_IN),
    "login": consoleRequest("POST", "/login", SAME_ORIGIN, '{"username":"velmor","password":"plinth"}'),
    "login_wrong": consoleRequest("POST", "/login", SAME_ORIGIN, '{"username":"velmor","password":"nope"}'),
    "login_other_user": consoleRequest("POST", "/login", SAME_ORIGIN, '{"username":"root","password":"plinth"}'),
    "login_cross_site": consoleRequest("POST", "/login", [("Host", "router:8443"), ("Origin", "http://router:8443")],
                                       '{"username":"velmor","password":"plinth"}'),
    "login_two_values": consoleRequest("POST", "/login", SAME_ORIGIN, '{"username":"velmor"}{"password":"x"}'),
    "session": consoleRequest("GET", "/api/session", SIGNED_IN),
    "session_quoted_cookie": consoleRequest("GET", "/api/session",
                                            [("Cookie", 'a=1; velmor_awg_session="@TOKEN@"; velmor_awg_session=x')]),
    "status_proxied": consoleRequest("GET", "/api/status?x=1", SIGNED_IN),
    "create_proxied": consoleRequest("POST", "/api/servers/create", SAME_ORIGIN + SIGNED_IN, '{"name":"office"}'),
    "not_listed": consoleRequest("POST", "/api/reload", SAME_ORIGIN + SIGNED_IN),
    "password_change": consoleRequest("POST", "/api/password", SAME_ORIGIN + SIGNED_IN,
                                      '{"current_password":"plinth","new_password":"correct-horse-42"}'),
    "password_short": consoleRequest("POST", "/api/password", SAME_ORIGIN + SIGNED_IN,
                                     '{"current_password":"plinth","new_password":"short"}'),
    "logout": consoleRequest("POST", "/logout", SAME_ORIGIN + SIGNED_IN, "{}"),
    "origin_ipv6_userinfo": consoleRequest("POST", "/api/clients", [("Host", "[::1]:8443"),
                                                                     ("Origin", "https://user@[::1]:8443/path")]
                                           + SIGNED_IN, '{"name":"office","transport":"amneziawgv3"}'),
    "put_static": consoleRequest("PUT", "/index.html"),
}

# Answers of the router's programs; the first byte says which.
DUMP, LINKS, SOCKETS, ADDRESSES_AND_ROUTES = 0, 1, 2, 3
IP_ADDRESSES = json.dumps([
    {"ifindex": 1, "ifname": "lo", "flags": ["LOOPBACK", "UP", "LOWER_UP"],
     "addr_info": [{"family": "inet", "local": "127.0.0.1", "prefixlen": 8, "scope": "host"}]},
    {"ifindex": 2, "ifname": "wan0", "flags": ["BROADCAST", "MULTICAST", "UP", "LOWER_UP"],
     "addr_info": [{"family": "inet", "local": "203.0.113.2", "prefixlen": 24, "scope": "global"},
                   {"family": "inet6", "local": "fe80::1", "prefixlen": 64, "scope": "link"}]},
    {"ifindex": 5, "ifname": "wa3", "flags": ["POINTOPOINT", "NOARP", "UP", "LOWER_UP"],
     "addr_info": [{"family": "inet", "local": "10.9.0.2", "prefixlen": 32, "scope": "global"}]},
])
ROUTES = json.dumps([{"dst": "default", "gateway": "203.0.113.1", "dev": "wan0", "flags": []},
                     {"type": "unreachable", "dst": "default", "metric": 5}])
COMMAND_OUTPUT = {
    "awg_dump": bytes([DUMP]) + (
        f"wa3\t{key('p')}\t{key('pub')}\t0\toff\n"
        f"wa3\t{key('peer')}\t(none)\t198.51.100.20:51820\t0.0.0.0/0,10.30.0.0/16\t1798977600\t1024\t2048\t25\n"
        f"office\t{key('s')}\t{key('spub')}\t51822\toff\n"
        f"office\t{key('c0')}\t{key('psk')}\t(none)\t10.77.0.2/32\t0\t0\t0\toff\n").encode(),
    "dump_odd_fields": bytes([DUMP]) + b"wa3\tk\tk\t99999\toff\nwa3\tk\tk\tx\ty\t-5\t18446744073709551616\t\t\n\n\t\t",
    # Found by this target: a line without an interface name made one named "".
    "found_dump_nameless_line": bytes([DUMP]) + b"wa3\tk\tk\t51820\ta\n\tk\tk\tx\ty5\t-\t1\t\t\n",
    "ip_addresses": bytes([LINKS]) + IP_ADDRESSES.encode(),
    "ip_addresses_odd": bytes([LINKS]) + b'[{"ifname":"x","addr_info":[{"local":"","prefixlen":-1,"scope":7}]},1,null]',
    "ss_udp": bytes([SOCKETS]) + b"UNCONN 0 0 0.0.0.0:51822 0.0.0.0:*\nUNCONN 0 0 [::]:51821 [::]:*\n"
                                 b"UNCONN 0 0 127.0.0.1%lo:53 0.0.0.0:*\n",
    "ss_odd": bytes([SOCKETS]) + b"UNCONN 0 0 *:0 *:*\nx y z 1.2.3.4:65536 :\n\n",
    "inventory_and_default_route": bytes([ADDRESSES_AND_ROUTES]) + IP_ADDRESSES.encode() + b"\0" + ROUTES.encode(),
    "inventory_without_default": bytes([ADDRESSES_AND_ROUTES]) + IP_ADDRESSES.encode() + b"\0[]",
}


CA_PEM = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIQ\n-----END CERTIFICATE-----"
KEY_PEM = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----"
STATIC_KEY = "-----BEGIN OpenVPN Static key V1-----\n0123456789abcdef0123456789abcdef\n-----END OpenVPN Static key V1-----"


def withAttachment(attachment, text):
    """The OpenVPN target's input: the attachment's length in four-byte
    units, the attachment (padded to that length), then the configuration."""
    units = (len(attachment) + 3) // 4
    return bytes([units]) + attachment.ljust(units * 4).encode() + text.encode()


OPENVPN_CLIENT = ("client\ndev tun\nproto udp\nremote vpn.example.test 1194\nremote-cert-tls server\n"
                  "nobind\npersist-key\npersist-tun\nverb 3\n")
OPENVPN_CONFIG = {
    "inline": withAttachment("", OPENVPN_CLIENT + f"<ca>\n{CA_PEM}\n</ca>\n<cert>\n{CA_PEM}\n</cert>\n"
                                                  f"<key>\n{KEY_PEM}\n</key>\n<tls-crypt>\n{STATIC_KEY}\n</tls-crypt>\n"),
    "files_by_base_name": withAttachment(CA_PEM, OPENVPN_CLIENT + "ca /etc/openvpn/ca.crt\ncert client.crt\n"
                                                                  "key client.key\ntls-auth ta.key 1\n"),
    "credentials_and_ipv6": withAttachment("", "client\r\n--dev tun\r\nremote [2001:db8::1]\r\n"
                                               "auth-user-pass\r\n<auth-user-pass>\r\nme\r\npw\r\n</auth-user-pass>\r\n"),
    "provider_directives": withAttachment("", OPENVPN_CLIENT + "redirect-gateway def1\nroute-nopull\n"
                                              "pull-filter accept \"route\"\ndev-type tap\nroute-metric 5\n"),
    "refused_quoted": withAttachment("", OPENVPN_CLIENT + "\"up\" /bin/sh\n# down x\n; plugin y\n"),
    "connection_block": withAttachment("", "client\ndev tun\n<connection>\nremote a.example 443 tcp\n"
                                           "</connection>\n<connection>\nremote b.example\n</connection>\n"),
    "block_closed_twice": withAttachment("", OPENVPN_CLIENT + f"<ca>\n{CA_PEM}\n</ca>#\n</ca>\n"),
    # Found by this target: a tag inside a secret block was taken for a
    # block of its own when the secret was put back.
    "found_tag_inside_a_secret_block": withAttachment("", OPENVPN_CLIENT + f"<tls-crypt>\n{STATIC_KEY}\n"
                                                          "<key>crypt>\n</tls-cryey>\n</tls-crypt>\n"),
}
PPTP_LINES = "endpoint = 198.51.100.20:1723\nusername = alice\npassword = hunter2\n"
PPP_CONFIG = {
    "pptp_lines": b"\x00" + PPTP_LINES.encode(),
    "pptp_json": b"\x00" + json.dumps({"endpoint": "198.51.100.20:1723", "username": "alice",
                                        "password": "hunter2", "routes": ["10.40.0.0/16"],
                                        "dns": ["10.40.0.1"]}, indent=2, sort_keys=True).encode(),
    "l2tp_lists_as_text": b"\x01" + (PPTP_LINES.replace("1723", "1701") +
                                      "preshared_key = k3y\nroutes = 10.1.0.0/16, 10.2.0.0/16 10.3.0.0/16\n"
                                      "dns = 1.1.1.1 2001:db8::53\n").encode(),
    "l2tp_issued_profile": b"\x01" + ("protocol=l2tp\nendpoint=203.0.113.2:1701\nusername=c1\npassword=pw\n"
                                       "assigned_address=10.8.0.2/32\nipsec_psk=a2tr\nipsec_ikev1=true\n").encode(),
    "pending_and_masks": b"\x01" + json.dumps({"endpoint": "[2001:db8::20]:1701", "username": "__VELMOR_PENDING__",
                                                "password": MASK, "preshared_key": ""}).encode(),
    "pptp_wrong_port_null_lists": b"\x00" + b'{"endpoint":"h:1701","username":"u","password":"p","routes":null,"dns":null}',
}

SEEDS = {"parse_wg_fuzz": PARSE_WG, "vpn_uri_fuzz": VPN_URI, "request_fuzz": REQUEST,
         "dns_reply_fuzz": DNS_REPLY, "access_list_fuzz": ACCESS_LIST, "state_files_fuzz": STATE_FILES,
         "access_store_fuzz": ACCESS_STORE, "console_request_fuzz": CONSOLE_REQUEST,
         "command_output_fuzz": COMMAND_OUTPUT, "openvpn_config_fuzz": OPENVPN_CONFIG,
         "ppp_config_fuzz": PPP_CONFIG}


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

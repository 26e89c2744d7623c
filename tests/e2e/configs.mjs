// Uplink configurations and share links as a provider hands them out, the
// same ones the integration suites paste into the daemon. Their endpoints are
// the simulated router's two endpoint hosts, so an enabled uplink comes up and
// shakes hands inside the sandbox.
import zlib from 'node:zlib';

// Keys as a provider hands them out; any 32-byte values will do.
export const PRIVATE = 'AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=';
export const PUBLIC = 'CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg=';
export const PRESHARED = 'Dw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8=';
export const HEADER_KEY = 'FhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhY=';

export const UP1 = '198.51.100.10';
export const UP2 = '198.51.100.20';
// The router's own WAN address: what a server publishes as its endpoint.
export const WAN_ADDRESS = '203.0.113.2';

export const PROVIDER_DIRS = { amneziawg: '/etc/amnezia/amneziawg', amneziawgv3: '/etc/amnezia/amneziawg-v3' };
// The sandbox installs the router's own AWG2 unit, so the daemon picks it.
const UNIT_TEMPLATES = { amneziawg: 'velmor-awg-v2-userspace@', amneziawgv3: 'velmor-awg-v3@' };

export function unitName(transport, name) {
  return `${UNIT_TEMPLATES[transport]}${name}.service`;
}

export function providerPath(transport, name) {
  return `${PROVIDER_DIRS[transport]}/${name}.conf`;
}

export function awg2Text({ endpoint = `${UP1}:51820`, address = '10.8.0.2/32',
  allowed = '0.0.0.0/0, 10.20.0.0/16', jc = 4 } = {}) {
  return `[Interface]\nPrivateKey = ${PRIVATE}\nAddress = ${address}\nJc = ${jc}\nJmin = 40\nJmax = 70\n` +
    'S1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\nI1 = <b 0x0102>\n\n[Peer]\n' +
    `PublicKey = ${PUBLIC}\nPresharedKey = ${PRESHARED}\nAllowedIPs = ${allowed}\nEndpoint = ${endpoint}\n`;
}

export function awg3Text({ endpoint = `${UP2}:51820`, address = '10.9.0.2/32',
  allowed = '0.0.0.0/0, 10.30.0.0/16', jc = 3 } = {}) {
  return `[Interface]\nPrivateKey = ${PRIVATE}\nAddress = ${address}\nJc = ${jc}\n` +
    `HeaderProtectionKey = ${HEADER_KEY}\nRekeyAfterTime = 120\nRekeyTimeout = 5\n` +
    'RejectAfterTime = 180\nKeepaliveTimeout = 10\nMaxHandshakeAttempts = 20\nRandomTrailers = on\n' +
    `DisableCookies = off\n\n[Peer]\nPublicKey = ${PUBLIC}\nAllowedIPs = ${allowed}\n` +
    `Endpoint = ${endpoint}\nPersistentKeepalive = 20-25\n`;
}

// A vpn:// link as the share format has it: URL-safe Base64 without padding
// of a big-endian length and the zlib stream of the payload.
export function shareLink(payload) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(payload.length);
  return 'vpn://' + Buffer.concat([length, zlib.deflateSync(payload)]).toString('base64url');
}

// The JSON an Amnezia client exports: one container whose last configuration
// holds the text with DNS placeholders.
export function amneziaLink(text) {
  const withDns = text.replace(/(Address = .*\n)/, '$1DNS = $$PRIMARY_DNS, $$SECONDARY_DNS\n');
  const payload = {
    containers: [{ container: 'amnezia-awg', awg: { last_config: JSON.stringify({ config: withDns }) } }],
    defaultContainer: 'amnezia-awg', dns1: '1.1.1.1', dns2: '1.0.0.1',
  };
  return shareLink(Buffer.from(JSON.stringify(payload)));
}

export function configValue(config, key) {
  const m = new RegExp(`^${key} = (.*)$`, 'm').exec(config);
  return m ? m[1] : null;
}

// A link as this gateway's own client export writes it: the container says
// its protocol version.
export function exportLink(text) {
  const version = /^HeaderProtectionKey = /m.test(text) ? '3' : '2';
  const payload = {
    containers: [{ container: 'amnezia-awg', awg: { last_config: JSON.stringify({ config: text }),
      protocol_version: version, transport_proto: 'udp' } }],
    defaultContainer: 'amnezia-awg', description: 'Velmor AWG',
  };
  return shareLink(Buffer.from(JSON.stringify(payload)));
}

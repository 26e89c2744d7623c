# What the demos share: the daemon's control socket inside the sandbox, a
# field of a JSON reply, and the input of an AWG3 uplink with fresh keys.
# Sourced with `box` and `simrouter` set.
in_box() { "$simrouter" exec "$box" "$@"; }
api() {
  local path=$1 body=${2:-}
  if [ -n "$body" ]; then
    in_box -- curl -sS --unix-socket /run/velmor-awg-gateway/api.sock -H 'Content-Type: application/json' \
      --data-binary "$body" "http://localhost$path"
  else
    in_box -- curl -sS --unix-socket /run/velmor-awg-gateway/api.sock "http://localhost$path"
  fi
  echo
}
field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
key() { head -c 32 /dev/urandom | base64; }
uplink_input() {
  local name=$1 endpoint=$2
  python3 -c 'import json, sys
print(json.dumps({"name": sys.argv[1], "transport": "amneziawgv3", "method": "text", "config_text": sys.argv[2]}))' \
    "$name" "[Interface]
PrivateKey = $(key)
Address = 10.9.0.2/32
Jc = 4
HeaderProtectionKey = $(key)
RekeyAfterTime = 120
RekeyTimeout = 5
RejectAfterTime = 180
KeepaliveTimeout = 10
MaxHandshakeAttempts = 20
RandomTrailers = on
DisableCookies = off

[Peer]
PublicKey = $(key)
AllowedIPs = 0.0.0.0/0
Endpoint = $endpoint:51820"
}

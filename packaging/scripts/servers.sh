# The gateway's servers as the package's maintainer scripts see them: one
# record per server in the daemon's state, named <transport>--<name>.json,
# each run by the systemd unit of its transport.

# The unit of a server, as the daemon names it; empty for a transport
# without one.
server_unit() {
	case "$1" in
	amneziawgv3) echo "velmor-awg-v3@$2.service" ;;
	amneziawg)
		if [ -f /usr/lib/systemd/system/velmor-awg-v2-userspace@.service ]; then
			echo "velmor-awg-v2-userspace@$2.service"
		else
			echo "awg-quick@$2.service"
		fi
		;;
	wireguard) echo "wg-quick@$2.service" ;;
	openvpn) echo "openvpn-server@$2.service" ;;
	pptp) echo "velmor-pptp-server@$2.service" ;;
	l2tp) echo "velmor-l2tp-server@$2.service" ;;
	esac
}

# Calls "$1 TRANSPORT NAME" for every server record.
for_each_server() {
	for record in /var/lib/velmor-awg-gateway/vpn/servers/*--*.json; do
		[ -f "$record" ] || continue
		base=${record##*/}
		base=${base%.json}
		"$1" "${base%%--*}" "${base#*--}"
	done
}

# Stops a server's unit and keeps it from starting at boot.
disable_server() {
	unit=$(server_unit "$1" "$2")
	[ -n "$unit" ] || return 0
	systemctl disable "$unit" >/dev/null 2>&1 || true
	if [ -d /run/systemd/system ]; then
		systemctl stop "$unit" >/dev/null 2>&1 || true
	fi
}

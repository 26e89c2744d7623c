"""The access lists' figures: a forced refresh of 2048 blocked names on the
simulated router against a DNS server that answers every query 20 ms late,
next to its floor and to adnshost asking for the same names; and the
gateway firewall of 8 servers blocking 4096 prefixes each, next to the bare
nft of the same script."""

import json
import os
import signal
import subprocess

from benchlib import REPO, Failed, log, median, wait_for
from server_parts import SIMROUTER, SimRouter, program, run_json

NAMES = 2048
DELAY_MS = 20
# Our resolver's workers; adnshost is held to as many queries in flight.
IN_FLIGHT = 8
# Every name costs an A and then an AAAA query, each one delay long.
FLOOR_S = 2 * NAMES / IN_FLIGHT * DELAY_MS / 1000
RESPONDER = str(REPO / "bench/access_responder.py")
# A round takes some 22 s; the waits on the DNS server swamp the work, so
# the medians need more rounds than the other parts to settle.
REFRESH_ROUNDS = 5
FIREWALL_ROUNDS = 21


def write_table(path):
    """The bench's names and what the DNS host answers for each; addresses
    from the benchmarking and documentation ranges, never dialled."""
    with open(path, "w") as f:
        for i in range(NAMES):
            f.write(f"n{i:04d}.velmor-bench.test 198.18.{i >> 8}.{i & 255} 2001:db8:b::{i:x}\n")


def responder_stats(responder, path):
    """What the responder saw since the last call: it writes the file on
    SIGUSR1 and starts counting afresh."""
    path.unlink(missing_ok=True)
    os.kill(responder.pid, signal.SIGUSR1)
    wait_for(path.exists, "the responder's figures", timeout=10, alive=responder)
    return json.loads(path.read_text())


def checked_queries(side, got, stats):
    """Both sides must have asked exactly A and AAAA once per name over UDP,
    all at the first server, for names the responder knows."""
    want = {"udp A": NAMES, "udp AAAA": NAMES}
    if got["wrong"] or stats["queries"] != want or stats["unknown_names"]:
        raise Failed(f"{side}: {got['wrong']} names came back wrong; the responder saw {stats}")


def refresh(bench):
    """Inside the simulated router, so that the queries travel the real path
    to the DNS host; its dnsmasq is stopped and our delayed responder takes
    1.1.1.1. Rounds alternate: our refresh, then adnshost."""
    d = bench.directory("refresh")
    table, stats_file = d / "names.txt", d / "responder.json"
    write_table(table)
    with SimRouter(bench, "refresh-sandbox") as box:
        subprocess.run([SIMROUTER, "knob", box.dir, "dns-stop"], check=True, capture_output=True)
        responder = bench.start("responder", [SIMROUTER, "exec", box.dir, "--host", "dns", "--", "/usr/bin/python3",
                                              RESPONDER, str(table), "1.1.1.1", str(DELAY_MS), str(stats_file)], d)
        try:
            out = d / "responder.out"
            wait_for(lambda: b"ready" in out.read_bytes(), "the delayed DNS responder", alive=responder)
            rounds = {"refresh": [], "adnshost": []}
            for _ in range(REFRESH_ROUNDS):
                for side, figures in rounds.items():
                    got = run_json(box.exec_args(program(bench, "access_refresh_bench"), side, str(table)),
                                   f"access_refresh_bench {side}")
                    stats = responder_stats(responder, stats_file)
                    checked_queries(side, got, stats)
                    figures.append((got, stats))
                    log(f"  {side}: {got['wall_ms'] / 1000:.2f} s; reply delay mean {stats['delay_mean_ms']:.2f} ms, "
                        f"p99 {stats['delay_p99_ms']:.2f} ms; turnaround median {stats['turnaround_median_ms']:.3f} "
                        f"ms, mean {stats['turnaround_mean_ms']:.3f} ms")
        finally:
            bench.stop(responder)
    report_refresh(bench, rounds)


def report_refresh(bench, rounds):
    """The wall times, and what they are made of: the responder's own delay
    and the turnaround each client adds between two exchanges."""
    def mid(side, figure, source=0):
        return median([pair[source][figure] for pair in rounds[side]])
    ours, adns = mid("refresh", "wall_ms") / 1000, mid("adnshost", "wall_ms") / 1000
    log(f"  {NAMES} names forced, every name back with its two addresses: {ours:.2f} s, floor {FLOOR_S:.2f} s, "
        f"adnshost {adns:.2f} s; before the first query: the lists compile in {mid('refresh', 'compile_ms'):.1f} ms, "
        f"the resolver normalises the names in {mid('refresh', 'normalize_ms'):.1f} ms")
    bench.add(f"refresh {NAMES} names, {DELAY_MS} ms DNS, vs floor", ours, FLOOR_S, "s")
    bench.add(f"refresh {NAMES} names, vs adnshost 8 in flight", ours, adns, "s")
    bench.add("  of it: compile lists + normalise names", mid("refresh", "compile_ms") + mid("refresh", "normalize_ms"),
              None, "ms")
    bench.add("  turnaround per exchange (median), vs adnshost", mid("refresh", "turnaround_median_ms", 1),
              mid("adnshost", "turnaround_median_ms", 1), "ms")
    bench.add("  turnaround per exchange (mean), vs adnshost", mid("refresh", "turnaround_mean_ms", 1),
              mid("adnshost", "turnaround_mean_ms", 1), "ms")
    bench.add("  responder's reply delay (mean), ours vs adnshost", mid("refresh", "delay_mean_ms", 1),
              mid("adnshost", "delay_mean_ms", 1), "ms")


def acl_firewall(bench):
    """render + write + nft --check + nft --file against the bare two nft
    runs of the same file; access_firewall_bench makes its own network
    namespace. One nft run here swings by a third from round to round
    while others build on the machine, so it takes many rounds."""
    got = run_json([program(bench, "access_firewall_bench"), str(FIREWALL_ROUNDS)], "access_firewall_bench")
    what = f"{got['servers']}x{got['prefixes_per_server']} prefixes"
    log(f"  access firewall, {what} ({got['script_bytes']} bytes, render {got['render_ms']:.2f} ms, write "
        f"{got['write_ms']:.2f} ms): {got['ours_ms']:.1f} vs {got['floor_ms']:.1f} ms; with the listing "
        f"{got['reconcile_ms']:.1f} vs {got['reconcile_floor_ms']:.1f} ms")
    log(f"  rounds, ours:  {got['ours_rounds']}\n  rounds, floor: {got['floor_rounds']}")
    bench.add(f"acl firewall, {what}: render+check+load", got["ours_ms"], got["floor_ms"], "ms")
    bench.add("  of it: render", got["render_ms"], None, "ms")
    bench.add("  of it: write", got["write_ms"], None, "ms")
    bench.add("  of it: nft --check, runner vs bare", got["ours_check_ms"], got["floor_check_ms"], "ms")
    bench.add("  of it: nft --file, runner vs bare", got["ours_load_ms"], got["floor_load_ms"], "ms")
    bench.add("acl firewall reconcile (list+check+load)", got["reconcile_ms"], got["reconcile_floor_ms"], "ms")

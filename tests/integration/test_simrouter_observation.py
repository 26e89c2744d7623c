"""The simulated router plays the scenario of
internal/testing/testdata/tunnel_observation.json, which the modelled
router's unit test plays too: both doubles give the same answers to the
commands that read many tunnels at once (several units to systemctl,
`awg show all dump`)."""

import json
import re
import sys
import time

from conftest import REPO

sys.path.insert(0, str(REPO / "tools/simrouter"))
import simstate  # noqa: E402

CONTRACT = REPO / "internal/testing/testdata/tunnel_observation.json"
STEP_KEYS = {"run", "knob", "status", "stdout", "stderr"}
NOW = re.compile(r"^\{now-(\d+)\}$")


def load():
    with open(CONTRACT) as f:
        return json.load(f)


def normalized(stdout, expected, before, after):
    """The fields of each line of stdout, where a field that the file gives
    as "{now-N}" becomes that text when it is N seconds before some instant
    between `before` and `after`: the simulated tools read the machine's
    clock during the call, so only that window is known. Any other value is
    kept and so shows in the comparison."""
    lines = [line.split("\t") for line in stdout.splitlines()]
    for fields, wanted in zip(lines, expected):
        for i, (field, want) in enumerate(zip(fields, wanted)):
            m = NOW.match(want)
            if m and field.isdigit() and before - int(m.group(1)) <= int(field) <= after - int(m.group(1)):
                fields[i] = want
    return lines


def test_the_files_keys_and_templates_are_the_simulated_routers():
    contract = load()
    assert contract["templates"] == simstate.TUNNEL_TEMPLATES
    for private, public in contract["keys"].items():
        assert simstate.public_key(private) == public
    for i, step in enumerate(contract["steps"]):
        assert set(step) <= STEP_KEYS and ("run" in step) != ("knob" in step), i


def test_simulated_router_answers_as_the_shared_scenario_says(sandbox):
    contract = load()
    for path, lines in contract["files"].items():
        sandbox.write(path, "".join(line + "\n" for line in lines))
    compared = 0
    for i, step in enumerate(contract["steps"]):
        if "knob" in step:
            sandbox.knob(*step["knob"])
            continue
        before = int(time.time())
        r = sandbox.run(*step["run"], check=False)
        after = int(time.time())
        where = f"step {i}: {' '.join(step['run'])}"
        assert r.returncode == step.get("status", 0), f"{where}: {r.stderr}"
        if "stdout" in step:
            assert r.stdout == "" or r.stdout.endswith("\n"), where
            got = normalized(r.stdout, step["stdout"], before, after)
            assert ["\t".join(f) for f in got] == ["\t".join(f) for f in step["stdout"]], where
            assert r.stderr.splitlines() == step.get("stderr", []), where
            compared += 1
    assert compared > 0

#!/usr/bin/python3
"""The node's downtime during an update, measured from outside: the longest
silence of its JSON-RPC while the update runs, polled every 10 ms (a
figure of some 0.2 s is then known to a twentieth of itself).

Run inside tests/support/private-engine (a real engine, the stand-in public
host and node): installs a validator, then, for each round, updates it with
`--update` and with the older recipe (`docker stop orvo-node`,
then the installer with `--validator-address`), and restarts it with
`docker restart -t 60 orvo-node` (a stop and a start on the same data: the
floor of any swap that keeps the node's state), the order turned each
round. Writes 'key value' lines to OUT:

  update.silence S       one per round, in seconds; likewise recipe.silence
                         and restart.silence
  update.status N        the exit status; likewise recipe.status and
                         restart.status
  client.start S         one per round: the median wall time of five
                         `docker --version` runs, the client's own start
                         with no question to the engine
  rounds N               poll_ms M

With BASELINE (the program as it stood before its report read the disks),
then, the node running: STATUS_PAIRS pairs of `--status` of PROGRAM and of
BASELINE, the order turned each pair, and after each pair the two questions
the Disk line adds to one that the report made already, each alone:

  status.disk S          PROGRAM --status, wall time; status.plain S, of
                         BASELINE; status.disk.status N, its exit status
  exec.df S              `docker exec orvo-node df -Pk /`; ps S, `docker ps`

Usage: update_downtime.py PROGRAM ROUNDS OUT [BASELINE]
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

program, rounds, out = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
baseline = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
STATUS_PAIRS = 20
POLL = 0.01
# How long one question may take before it counts as unanswered.
ASK_LIMIT = 0.2
ADDRESS = "0xAbC123"
docker = os.path.join(os.environ["ORVO_TEST_BIN"], "docker")
work = tempfile.mkdtemp(prefix="orvo-downtime.")
os.makedirs(os.path.join(work, "tmp"))
env = {
    "PATH": os.environ["ORVO_TEST_BIN"],
    "DOCKER_HOST": os.environ["DOCKER_HOST"],
    "HOME": work,
    "XDG_STATE_HOME": os.path.join(work, "state"),
    "PWD": work,
    "TMPDIR": os.path.join(work, "tmp"),
}
request = json.dumps(
    {"jsonrpc": "2.0", "method": "eth_blockNumber", "params": [], "id": 1}
).encode()


def answers():
    try:
        post = urllib.request.Request(
            "http://127.0.0.1:8000/", data=request,
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(post, timeout=ASK_LIMIT) as reply:
            return "result" in json.loads(reply.read())
    except (OSError, ValueError):
        return False


class Poller(threading.Thread):
    """Asks the node every POLL seconds; the longest time between two
    answers, from the first answer on."""

    def __init__(self):
        super().__init__(daemon=True)
        self.last = None
        self.longest = 0.0
        self.done = threading.Event()

    def run(self):
        tick = time.monotonic()
        while not self.done.is_set():
            if answers():
                now = time.monotonic()
                if self.last is not None:
                    self.longest = max(self.longest, now - self.last)
                self.last = now
            tick += POLL
            time.sleep(max(0.0, tick - time.monotonic()))


def run(args):
    return subprocess.run([program] + args, env=env, cwd=work, check=False,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode


def measured(steps):
    """The longest silence while `steps` run and until the node answers
    again (at most 120 s after them), and the program's exit status."""
    poller = Poller()
    poller.start()
    start = time.monotonic()
    while poller.last is None and time.monotonic() < start + 120:
        time.sleep(POLL)
    if poller.last is None:
        sys.exit("the node does not answer before the update")
    status = steps()
    ran = time.monotonic()
    while (poller.last is None or poller.last < ran) and time.monotonic() < ran + 120:
        time.sleep(POLL)
    poller.done.set()
    poller.join()
    silence = poller.longest
    if poller.last < ran:  # never answered again
        silence = max(silence, time.monotonic() - poller.last)
    return silence, status


def update():
    return run(["--update"])


def recipe():
    subprocess.run([docker, "stop", "orvo-node"], env=env, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return run(["--validator-address", ADDRESS])


def client_start():
    """The median wall time of five runs of `docker --version`."""
    times = []
    for _ in range(5):
        began = time.monotonic()
        subprocess.run([docker, "--version"], env=env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.monotonic() - began)
    return sorted(times)[2]


def restart():
    return subprocess.run([docker, "restart", "-t", "60", "orvo-node"], env=env,
                          check=False, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode


if run(["--validator-address", ADDRESS]) != 0:
    sys.exit("the first install failed")
lines = [f"rounds {rounds}", f"poll_ms {int(POLL * 1000)}"]
for round_ in range(rounds):
    order = [("update", update), ("recipe", recipe), ("restart", restart)]
    # Each of the three comes first, second and last in turn.
    order = order[round_ % 3:] + order[:round_ % 3]
    for name, steps in order:
        silence, status = measured(steps)
        lines += [f"{name}.silence {silence:.3f}", f"{name}.status {status}"]
        print(f"round {round_ + 1}: {name} {silence:.3f} s (exit {status})",
              file=sys.stderr)
    lines.append(f"client.start {client_start():.4f}")


def timed(command):
    """The wall time of `command`, and its exit status."""
    began = time.monotonic()
    status = subprocess.run(command, env=env, cwd=work, check=False,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    return time.monotonic() - began, status


if baseline:
    start = time.monotonic()
    while not answers() and time.monotonic() < start + 120:
        time.sleep(POLL)
    for pair in range(STATUS_PAIRS):
        order = [("status.disk", program), ("status.plain", baseline)]
        for name, which in order if pair % 2 == 0 else reversed(order):
            seconds, status = timed([which, "--status"])
            lines.append(f"{name} {seconds:.4f}")
            if which == program:
                lines.append(f"status.disk.status {status}")
        lines.append("exec.df %.4f" % timed(
            [docker, "exec", "orvo-node", "df", "-Pk", "/"])[0])
        lines.append("ps %.4f" % timed([docker, "ps"])[0])
with open(out, "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")

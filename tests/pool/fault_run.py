#!/usr/bin/env python3
"""The seat pool's fault run: many clients take and give back at random across three real
servers of one pool while a schedule kills one server with SIGKILL and starts it again,
pauses one past its lease, and takes one etcd member and then two away and back. A checker
then proves the pool's promise from the record, not from the servers' word:

- etcd's own history of the pool's keys (watched from revision 1): at no revision are more
  seats of a model held than the smallest seat count of the servers in the pool then;
- the clients' record: at no moment do the clients hold more granted seats than the pool
  has, plus those taken through a server whose lease may have ended meanwhile (a server
  killed or paused, or etcd without a quorum, while the seat was held);
- every request to a server that was not killed while it waited got an answer.

Usage: fault_run.py BUILD_DIR SOURCE_DIR SECONDS [CLIENTS]
Prints its figures and exits 0 when every check holds.
"""
import base64
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from seat_client import MARK, exchange  # noqa: E402

SEATS = {"CAM": 3, "CAE": 2}
LEASE_S = 5
POOL = "fault"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self, source):
        self.script = os.path.join(source, "scripts", "etcd-test-cluster.sh")
        base = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.dir = tempfile.mkdtemp(prefix="qav-fault-etcd.", dir=base)
        self.endpoints = subprocess.run([self.script, "start", self.dir], check=True,
                                        capture_output=True, text=True).stdout.strip()

    def kill(self, n):
        subprocess.run([self.script, "kill", self.dir, str(n)], check=True)

    def revive(self, n):
        subprocess.run([self.script, "revive", self.dir, str(n)], check=True)

    def stop(self):
        subprocess.run([self.script, "stop", self.dir])

    def post(self, path, body):
        host, port = self.endpoints.split(",")[2].replace("http://", "").split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
        connection.request("POST", path, json.dumps(body))
        return connection

    def history(self):
        """Every event of the pool's keys, in revision order: (revision, key, value or None)."""
        prefix = f"qavlin/{POOL}/".encode()
        end = prefix[:-1] + bytes([prefix[-1] + 1])
        b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
        answer = self.post("/v3/kv/range", {"key": b64(prefix), "range_end": b64(end),
                                            "count_only": True}).getresponse()
        last = int(json.loads(answer.read())["header"]["revision"])
        connection = self.post("/v3/watch", {"create_request": {
            "key": b64(prefix), "range_end": b64(end), "start_revision": "1"}})
        stream = connection.getresponse()
        events = []
        seen = 1
        while seen < last:
            line = stream.readline()
            if not line:
                break
            for event in json.loads(line).get("result", {}).get("events", []):
                kv = event["kv"]
                revision = int(kv["mod_revision"])
                value = base64.b64decode(kv.get("value", "")).decode()
                deleted = event.get("type") == "DELETE"
                events.append((revision, base64.b64decode(kv["key"]).decode(),
                               None if deleted else value))
                seen = max(seen, revision)
        connection.close()
        return events, last


class Server:
    def __init__(self, build, work, name, endpoints):
        self.name = name
        self.root = os.path.join(work, name)
        os.makedirs(self.root)
        self.port = free_port()
        self.bin = os.path.join(build, "service", "QavlinServer")
        self.env = dict(os.environ, QAVLIN_ROOT=self.root)
        with open(os.path.join(self.root, "models.lic"), "w") as f:
            f.write(f"SERVER localhost ANY {self.port}\n")
            for model, seats in SEATS.items():
                f.write(f"INCREMENT MODEL={model} CK={seats}\n")
        qavenv = os.path.join(build, "tools", "qavenv")
        for var, value in (("QAV_LIN_LICENSE", os.path.join(self.root, "models.lic")),
                           ("QAV_LIN_LOGFILE", os.path.join(self.root, "activity.log")),
                           ("QAV_LIN_POOL", f"{POOL}@{endpoints}")):
            subprocess.run([qavenv, "set", var, value], env=self.env, check=True)
        subprocess.run([self.bin, "-install"], env=self.env, check=True, capture_output=True)
        self.up = False
        self.killed_at = []  # (from, to) of each time it was down

    def start(self):
        subprocess.run([self.bin, "-start"], env=self.env, check=True, capture_output=True)
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            time.sleep(0.05)
        self.up = True

    def pids(self):
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() != "QavlinServer":
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"QAVLIN_ROOT={self.root}".encode() in f.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                pass
        return found

    def signal(self, sig):
        for pid in self.pids():
            os.kill(pid, sig)

    def remove(self):
        self.signal(signal.SIGCONT)
        subprocess.run([self.bin, "-remove"], env=self.env, capture_output=True)
        self.signal(signal.SIGKILL)


class Record:
    """What the clients saw, and the times a server's lease may have ended."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (server, verb, model, sent, answered, outcome)
        self.holds = []  # [model, server, granted_at, ended_at, lost]
        self.lease_risk = []  # (server or None for all, from, to)


def client(number, servers, record, end, stop_client):
    rng = random.Random(number)
    held = []  # indexes into record.holds
    while time.monotonic() < end and not stop_client.is_set():
        with record.lock:
            # Seats whose server may have lost its lease are not the pool's any more: the
            # client lets them go without a give-back, which would free another's seat.
            held = [h for h in held if not record.holds[h][4]]
        give = held and (len(held) >= 2 or rng.random() < 0.2)
        live = [s for s in servers if s.up]
        if not live:
            time.sleep(0.05)
            continue
        server = rng.choice(live)
        if give:
            hold = held.pop(rng.randrange(len(held)))
            model = record.holds[hold][0]
        else:
            model = rng.choice(list(SEATS))
        verb = b"-" if give else b"+"
        sent = time.monotonic()
        if give:
            with record.lock:
                record.holds[hold][3] = sent  # no longer counted from the moment it is sent
        reply = exchange("127.0.0.1", server.port, verb + MARK + model.encode(), 30)
        answered = time.monotonic()
        if reply == verb + model.encode() + verb:
            outcome = "granted"
        elif reply == b"error" + model.encode():
            outcome = "refused"
        else:
            outcome = "none"
        with record.lock:
            record.requests.append((server.name, verb.decode(), model, sent, answered, outcome))
            if not give and outcome == "granted":
                record.holds.append([model, server.name, answered, None, False])
                held.append(len(record.holds) - 1)
        time.sleep(rng.random() * 0.05)


def mark_lost(record, server_name, since):
    """Seats held since `since` through `server_name` (every server when None) may have been
    freed: the client lets them go. Prints how many."""
    marked = 0
    with record.lock:
        for hold in record.holds:
            if (hold[3] is None or hold[3] >= since) and not hold[4] and \
                    server_name in (None, hold[1]):
                hold[4] = True
                marked += 1
    return marked


def faults(servers, cluster, record, seconds, log):
    """The schedule, spread over the run."""
    a, b, _ = servers
    step = seconds / 6.0

    def at(fraction):
        time.sleep(max(0.0, start + fraction * step - time.monotonic()))

    start = time.monotonic()
    at(1)
    log("kill -9 server a")
    a.up = False
    down = time.monotonic()
    a.signal(signal.SIGKILL)
    log(f"  {mark_lost(record, 'a', down)} seats held through it may be freed")
    time.sleep(2)
    a.start()
    a.killed_at.append((down, time.monotonic()))
    log("server a started again")

    at(2)
    log(f"pause server b for {LEASE_S + 3} s")
    b.signal(signal.SIGSTOP)
    paused = time.monotonic()
    time.sleep(LEASE_S + 3)
    log(f"  {mark_lost(record, 'b', paused)} seats held through it may be freed")
    b.signal(signal.SIGCONT)
    log("server b resumed")

    at(3)
    log("etcd member 1 down")
    cluster.kill(1)
    at(4)
    log("etcd member 2 down too: no quorum")
    cluster.kill(2)
    lost_quorum = time.monotonic()
    time.sleep(min(4.0, step))
    log(f"  {mark_lost(record, None, lost_quorum)} seats held may be freed")
    cluster.revive(1)
    cluster.revive(2)
    log("etcd members 1 and 2 back")


def check_history(events):
    """The most held of each model at any revision, and the revisions where more were held
    than the smallest seat count of the servers in the pool then."""
    state = {}
    most = {m: 0 for m in SEATS}
    bad = []
    hexes = {model.encode().hex(): model for model in SEATS}
    for i, (revision, key, value) in enumerate(events):
        if value is None:
            state.pop(key, None)
        else:
            state[key] = value
        if i + 1 < len(events) and events[i + 1][0] == revision:
            continue  # a transaction's writes are seen together
        for hexname, model in hexes.items():
            held = sum(int(v) for k, v in state.items()
                       if k.startswith(f"qavlin/{POOL}/held/{hexname}/"))
            counts = [int(v) for k, v in state.items()
                      if k.startswith(f"qavlin/{POOL}/seats/{hexname}/")]
            most[model] = max(most[model], held)
            if held > (min(counts) if counts else 0):
                bad.append((revision, model, held, counts))
    return most, bad


def check_clients(record):
    """The most seats of each model the clients held at once beyond those that may have been
    freed, and the moments when that was more than the pool has."""
    most = {m: 0 for m in SEATS}
    bad = []
    for model in SEATS:
        points = []
        for m, _, begin, end, lost in record.holds:
            if m != model or lost:
                continue
            points.append((begin, 1))
            points.append((end if end is not None else float("inf"), -1))
        points.sort(key=lambda p: (p[0], p[1]))  # an end before a begin at the same moment
        held = 0
        for moment, delta in points:
            held += delta
            most[model] = max(most[model], held)
            if held > SEATS[model]:
                bad.append((model, moment, held))
    return most, bad


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    build, source, seconds = os.path.abspath(argv[1]), os.path.abspath(argv[2]), float(argv[3])
    clients = int(argv[4]) if len(argv) == 5 else 12
    began = time.monotonic()

    def log(text):
        print(f"  {time.monotonic() - began:6.1f}s {text}", flush=True)

    work = tempfile.mkdtemp(prefix="qav-fault.")
    cluster = Cluster(source)
    servers = []
    failures = 0
    try:
        servers = [Server(build, work, name, cluster.endpoints) for name in "abc"]
        for server in servers:
            server.start()
        record = Record()
        end = time.monotonic() + seconds
        stop_client = threading.Event()
        threads = [threading.Thread(target=client, args=(n, servers, record, end, stop_client))
                   for n in range(clients)]
        schedule = threading.Thread(target=faults, args=(servers, cluster, record, seconds, log))
        for t in threads + [schedule]:
            t.start()
        schedule.join()
        for t in threads:
            t.join()
        log("clients done; reading etcd's history")

        events, last = cluster.history()
        most, bad = check_history(events)
        print(f"etcd: {len(events)} changes of the pool's keys up to revision {last}; most held "
              f"at once: " + ", ".join(f"{m} {most[m]} of {SEATS[m]}" for m in SEATS))
        if bad:
            failures += 1
            print(f"FAIL etcd's history holds more than the pool has at {len(bad)} revisions, "
                  f"the first: revision {bad[0][0]}, {bad[0][1]} held {bad[0][2]} of {bad[0][3]}")
        else:
            print("ok   etcd's history: never more held than the pool has")

        most, bad = check_clients(record)
        lost = sum(1 for h in record.holds if h[4])
        print(f"clients: {len(record.holds)} seats granted, {lost} let go as possibly freed; most "
              f"held at once: " + ", ".join(f"{m} {most[m]} of {SEATS[m]}" for m in SEATS))
        if bad:
            failures += 1
            print(f"FAIL the clients held more than the pool has at {len(bad)} moments, the "
                  f"first: {bad[0][0]} {bad[0][2]} held")
        else:
            print("ok   the clients' record: never more held than the pool has")

        def killed(server_name, sent, answered):
            server = next(s for s in servers if s.name == server_name)
            return any(sent <= to and answered >= since for since, to in server.killed_at)

        unanswered = [r for r in record.requests
                      if r[5] == "none" and not killed(r[0], r[3], r[4])]
        outcomes = {o: sum(1 for r in record.requests if r[5] == o)
                    for o in ("granted", "refused", "none")}
        refused_gives = sum(1 for r in record.requests if r[5] == "refused" and r[1] == "-")
        slowest = max((r[4] - r[3] for r in record.requests), default=0)
        print(f"requests: {len(record.requests)} ({outcomes['granted']} granted, "
              f"{outcomes['refused']} refused ({refused_gives} of them give-backs), "
              f"{outcomes['none']} cut by a kill or unanswered); "
              f"the slowest answer {slowest:.1f} s (a paused server answers when it resumes)")
        if unanswered:
            failures += 1
            print(f"FAIL {len(unanswered)} requests to a live server got no answer, the first: "
                  f"{unanswered[0]}")
        else:
            print("ok   every request to a live server got an answer")
        if outcomes["granted"] < 50:
            failures += 1
            print("FAIL too few grants for the run to say anything")
    finally:
        for server in servers:
            server.remove()
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("seat pool fault run: " + ("all checks passed" if failures == 0
                                     else f"{failures} checks failed"))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

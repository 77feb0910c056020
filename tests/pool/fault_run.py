#!/usr/bin/env python3
"""The seat pool's fault run: clients, each from an address of its own (127.0.0.x), take and
give back seats at random through any of three real servers of one pool, while a schedule
kills a server with SIGKILL and starts it again, makes the members' answers to writes come
late, pauses a server while the answer to its take is on its way, kills the etcd leader, and
takes two members away and back. Every server reaches each member through a stand-in of
this script's (a small HTTP proxy), which is how answers come late and how a pause finds a
take's answer on its way.

The clients act as real ones may: they give back through whichever server, and never drop a
seat silently; a refused give-back leaves the seat theirs, and they try again later. At the
end they give back all they hold. A checker then proves the pool's promise from the record,
not from the servers' word:

(a) etcd's own history of the pool's keys (watched from revision 1): at no revision are more
    seats of a model held than the smallest seat count of the servers in the pool then;
(b) the clients' record: at no moment do the clients hold more granted seats than the pool
    has. Excused are only seats etcd freed with a lease whose server says so in its own
    events (its lease expired, or a previous run of it left them held), and only from a
    moment before etcd freed them (a linearizable read that still saw an older revision);
(c) at the end, with every client's seats given back, etcd holds nothing, and every seat a
    client could not give back is one so excused;
and every request to a server that was not killed while it waited got an answer.

Usage: fault_run.py BUILD_DIR SOURCE_DIR SECONDS [CLIENTS]
Prints its figures and exits 0 when every check holds.
"""
import base64
import collections
import http.client
import http.server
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

SEATS = {"CAM": 3, "CAE": 2, "CAD": 2}
RANDOM_MODELS = ["CAM", "CAE"]  # CAD is the scripted clients' own
LEASE_S = 5
LATE_S = 1.2  # past the server's 1 s for one member's answer
POOL = "fault"
PREFIX = f"qavlin/{POOL}/"
REPLY_WITHIN_S = 60  # a client's patience: far above a paused server's silence on a loaded machine


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(endpoint, path, body, timeout=2.0):
    """etcd's JSON answer, or None."""
    host, port = endpoint.replace("http://", "").split(":")
    try:
        connection = http.client.HTTPConnection(host, int(port), timeout=timeout)
        connection.request("POST", path, json.dumps(body))
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return json.loads(data) if answer.status == 200 else None
    except (OSError, ValueError, http.client.HTTPException):
        return None


class Cluster:
    def __init__(self, source):
        self.script = os.path.join(source, "scripts", "etcd-test-cluster.sh")
        base = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.dir = tempfile.mkdtemp(prefix="qav-fault-etcd.", dir=base)
        self.endpoints = subprocess.run([self.script, "start", self.dir], check=True,
                                        capture_output=True, text=True).stdout.strip().split(",")

    def kill(self, n):
        subprocess.run([self.script, "kill", self.dir, str(n)], check=True)

    def revive(self, n):
        subprocess.run([self.script, "revive", self.dir, str(n)], check=True)

    def stop(self):
        subprocess.run([self.script, "stop", self.dir])

    def leader(self):
        """The member (1-3) that leads now, or None."""
        for n, endpoint in enumerate(self.endpoints, 1):
            status = post(endpoint, "/v3/maintenance/status", {})
            if status and status.get("leader") == status.get("header", {}).get("member_id"):
                return n
        return None

    def any(self, path, body):
        for endpoint in self.endpoints:
            answer = post(endpoint, path, body)
            if answer is not None:
                return answer
        return None

    def held(self):
        """What etcd holds now: {(model, address): seats}."""
        prefix = (PREFIX + "held/").encode()
        answer = self.any("/v3/kv/range", {"key": b64(prefix),
                                           "range_end": b64(prefix[:-1] + b"0")})
        if answer is None:
            return None
        held = collections.Counter()
        for kv in answer.get("kvs", []):
            model, _, address = held_key(base64.b64decode(kv["key"]).decode())
            held[(model, address)] += int(base64.b64decode(kv["value"]))
        return held

    def history(self):
        """Every event of the pool's keys, in revision order: (revision, key, value or None)."""
        prefix = PREFIX.encode()
        end = prefix[:-1] + bytes([prefix[-1] + 1])
        last = int(self.any("/v3/kv/range", {"key": b64(prefix), "range_end": b64(end),
                                             "count_only": True})["header"]["revision"])
        host, port = self.endpoints[2].replace("http://", "").split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
        connection.request("POST", "/v3/watch", json.dumps({"create_request": {
            "key": b64(prefix), "range_end": b64(end), "start_revision": "1"}}))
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


def held_key(key):
    """(model, lease, address) of a held/MODELHEX/LEASE/ADDRHEX key."""
    model, lease, address = key[len(PREFIX + "held/"):].split("/")
    return bytes.fromhex(model).decode(), lease, bytes.fromhex(address).decode()


class Control:
    """What one server's stand-ins are told to do."""

    def __init__(self):
        self.lock = threading.Lock()
        self.late_until = 0.0
        self.pause_next_take = None  # a function that pauses the server and resumes it
        self.log = None


class StandIn(http.server.ThreadingHTTPServer):
    """A stand-in member: passes each request on to its real member and gives back the
    answer; a write's answer late while told so; a take's answer sent while its server is
    paused, once told so. With its member down it closes the connection unanswered, as a
    member killed in the middle of a request does."""
    daemon_threads = True

    def __init__(self, member, control):
        self.member = member
        self.control = control
        super().__init__(("127.0.0.1", 0), StandInHandler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):  # a server killed mid-request is not
            super().handle_error(request, client_address)


class StandInHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        host, port = self.server.member.replace("http://", "").split(":")
        try:
            connection = http.client.HTTPConnection(host, int(port), timeout=REPLY_WITHIN_S)
            connection.request("POST", self.path, body, {"Content-Type": "application/json"})
            answer = connection.getresponse()
            data = answer.read()
            connection.close()
        except (OSError, http.client.HTTPException):
            self.close_connection = True
            return
        write = self.path == "/v3/kv/txn" and (b"request_put" in body or
                                               b"request_delete_range" in body)
        control = self.server.control
        pause = None
        with control.lock:
            late = write and time.monotonic() < control.late_until
            if write and b'"LESS"' in body and control.pause_next_take:  # a take's compares
                pause, control.pause_next_take = control.pause_next_take, None
        if late:
            time.sleep(LATE_S)
        if pause:
            pause(lambda: self.answer(answer.status, data))
        else:
            self.answer(answer.status, data)

    def answer(self, status, data):
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the server gave up on a late answer


class Server:
    def __init__(self, build, work, name, cluster):
        self.name = name
        self.root = os.path.join(work, name)
        os.makedirs(self.root)
        self.port = free_port()
        self.bin = os.path.join(build, "service", "QavlinServer")
        self.env = dict(os.environ, QAVLIN_ROOT=self.root)
        self.control = Control()
        self.stand_ins = [StandIn(member, self.control) for member in cluster.endpoints]
        with open(os.path.join(self.root, "models.lic"), "w") as f:
            f.write(f"SERVER localhost ANY {self.port}\n")
            for model, seats in SEATS.items():
                f.write(f"INCREMENT MODEL={model} CK={seats}\n")
        members = ",".join(s.url for s in self.stand_ins)
        qavenv = os.path.join(build, "tools", "qavenv")
        for var, value in (("QAV_LIN_LICENSE", os.path.join(self.root, "models.lic")),
                           ("QAV_LIN_LOGFILE", os.path.join(self.root, "activity.log")),
                           ("QAV_LIN_POOL", f"{POOL}@{members}")):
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

    def events(self):
        """The texts of this server's events, in order."""
        try:
            with open(os.path.join(self.root, "events.log"), encoding="utf-8",
                      errors="replace") as f:
                return [line.rstrip("\n").split("\t")[-1] for line in f]
        except OSError:
            return []

    def remove(self):
        self.signal(signal.SIGCONT)
        subprocess.run([self.bin, "-remove"], env=self.env, capture_output=True)
        self.signal(signal.SIGKILL)
        for stand_in in self.stand_ins:
            stand_in.shutdown()


class Record:
    """What the clients saw: (client, address, server, verb, model, sent, answered, outcome)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []

    def add(self, *request):
        with self.lock:
            self.requests.append(request)


def ask(server, verb, model, address):
    """'granted', 'refused' or 'none' (no answer), with the times it was sent and answered."""
    sent = time.monotonic()
    reply = exchange("127.0.0.1", server.port, verb + MARK + model.encode(), REPLY_WITHIN_S,
                     source=address)
    answered = time.monotonic()
    if reply == verb + model.encode() + verb:
        return "granted", sent, answered
    if reply == b"error" + model.encode():
        return "refused", sent, answered
    return "none", sent, answered


def client(number, servers, cluster, record, end, finish):
    """One client at an address of its own. It holds `held` in its own mind: a seat whose
    give-back was refused or not answered stays its own, and is given back later."""
    rng = random.Random(number)
    address = f"127.0.0.{10 + number}"
    # A few clients keep a seat long, as a program left open does; the others come and go.
    # So a server that dies or stands still holds seats, some given back through others.
    keeps_long = number % 8 == 0
    patience, most = (0.05, 1) if keeps_long else (0.4, 3)
    held = []
    while time.monotonic() < end:
        live = [s for s in servers if s.up]
        if not live:
            time.sleep(0.05)
            continue
        server = rng.choice(live)
        give = held and (len(held) >= most or rng.random() < patience)
        model = held[rng.randrange(len(held))] if give else rng.choice(RANDOM_MODELS)
        verb = b"-" if give else b"+"
        outcome, sent, answered = ask(server, verb, model, address)
        record.add(number, address, server.name, verb.decode(), model, sent, answered, outcome)
        if give and outcome == "granted":
            held.remove(model)
        elif not give and outcome == "granted":
            held.append(model)
        time.sleep(rng.random() * 0.05)
    finish.wait()
    for model in list(held):
        if give_back_at_end(servers, cluster, record, number, address, model, number):
            held.remove(model)
    return held


def give_back_at_end(servers, cluster, record, number, address, model, first):
    """At the end a client gives back a seat it holds, through each server in turn, until it
    is granted or etcd (read by the quorum after the refusal) holds none of the model for
    the address: a seat the pool no longer counts, which check (c) judges. True if granted.
    A refusal while etcd still holds one is the cluster settling (a server that has not seen
    the quorum back yet), so the client asks again; REPLY_WITHIN_S bounds that only so that a
    run whose pool never settles ends."""
    give_up = time.monotonic() + REPLY_WITHIN_S
    attempt = 0
    while True:
        server = servers[(first + attempt) % len(servers)]
        attempt += 1
        outcome, sent, answered = ask(server, b"-", model, address)
        record.add(number, address, server.name, "-", model, sent, answered, outcome)
        if outcome == "granted":
            return True
        held = cluster.held()
        if held is not None and held[(model, address)] == 0 and outcome == "refused":
            return False
        if time.monotonic() > give_up:
            return False
        time.sleep(0.1)


def poll_revisions(cluster, samples, stop):
    """(time a linearizable read was sent, the revision it saw), every 50 ms: the read saw
    the cluster at a moment after it was sent, so no revision above it was there when sent."""
    prefix = PREFIX.encode()
    while not stop.is_set():
        sent = time.monotonic()
        answer = None
        for endpoint in cluster.endpoints:
            answer = post(endpoint, "/v3/kv/range", {"key": b64(prefix), "count_only": True},
                          timeout=1.0)
            if answer is not None:
                break
        if answer is not None:
            samples.append((sent, int(answer["header"]["revision"])))
        time.sleep(0.05)


def scripted(record, held, log, steps):
    """The scripted clients' steps, on a model of their own: (number, server, verb, model).
    `held` counts what each holds, by (model, address)."""
    for number, server, verb, model in steps:
        address = f"127.0.0.{200 + number}"
        outcome, sent, answered = ask(server, verb.encode(), model, address)
        record.add(100 + number, address, server.name, verb, model, sent, answered, outcome)
        log(f"  scripted client {address}: {'take' if verb == '+' else 'give'} {model} "
            f"through {server.name}: {outcome}")
        if outcome == "granted":
            held[(model, address)] += 1 if verb == "+" else -1


def scripted_end(record, held, servers, cluster, log):
    """The scripted clients give back all they hold, as the others do at the end."""
    for (model, address), count in list(held.items()):
        number = int(address.rsplit(".", 1)[1]) - 200
        for _ in range(count):
            if give_back_at_end(servers, cluster, record, 100 + number, address, model, number):
                held[(model, address)] -= 1
                log(f"  scripted client {address}: gave back {model}")
            else:
                log(f"  scripted client {address}: could not give back {model}")


def faults(servers, cluster, record, held, seconds, log):
    """The schedule, spread over the run."""
    a, b, c = servers
    start = time.monotonic()

    def at(fraction):
        time.sleep(max(0.0, start + fraction * seconds - time.monotonic()))

    at(0.08)
    # A give-back through another server, then the server that granted the seat dies: its
    # lease must free nothing a client still holds.
    scripted(record, held, log, [(1, a, "+", "CAD"), (2, b, "+", "CAD"), (1, b, "-", "CAD")])
    log("kill -9 server a")
    a.up = False
    down = time.monotonic()
    a.signal(signal.SIGKILL)
    time.sleep(2)
    a.start()
    a.killed_at.append((down, time.monotonic()))
    log("server a started again")
    time.sleep(max(0.0, down + LEASE_S + 1 - time.monotonic()))
    # a's old lease has ended: one seat of CAD is free, the other still 127.0.0.202's.
    scripted(record, held, log, [(3, c, "+", "CAD"), (4, c, "+", "CAD")])

    at(0.22)
    log(f"every member's answers to writes come {LATE_S} s late, for 4 s")
    for server in servers:
        with server.control.lock:
            server.control.late_until = time.monotonic() + 4

    at(0.35)
    paused = threading.Event()

    def pause(answer):
        b.signal(signal.SIGSTOP)
        answer()  # into the socket of a server that stands still
        log(f"server b paused for {LEASE_S + 2} s with its take's answer on its way")
        time.sleep(LEASE_S + 2)
        b.signal(signal.SIGCONT)
        log("server b resumed")
        paused.set()

    with b.control.lock:
        b.control.pause_next_take = pause
    if not paused.wait(20):
        log("  no take came through server b to pause it on")

    at(0.55)
    leader = cluster.leader()
    log(f"kill the etcd leader, member {leader}")
    if leader:
        cluster.kill(leader)
        time.sleep(3)
        cluster.revive(leader)
        log(f"member {leader} back")

    at(0.7)
    log("etcd member 1 down")
    cluster.kill(1)
    time.sleep(min(3.0, seconds * 0.05))
    log("etcd member 2 down too: no quorum")
    cluster.kill(2)
    time.sleep(4)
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
                       if k.startswith(f"{PREFIX}held/{hexname}/"))
            counts = [int(v) for k, v in state.items()
                      if k.startswith(f"{PREFIX}seats/{hexname}/")]
            most[model] = max(most[model], held)
            if held > (min(counts) if counts else 0):
                bad.append((revision, model, held, counts))
    return most, bad


def lease_ends(events):
    """Each lease that ended holding seats: (revision, lease, label, {(model, address): n})."""
    state = {}
    labels = {}
    ends = []
    by_revision = collections.defaultdict(list)
    for revision, key, value in events:
        by_revision[revision].append((key, value))
    for revision in sorted(by_revision):
        changes = by_revision[revision]
        gone = [k[len(PREFIX + "servers/"):] for k, v in changes
                if v is None and k.startswith(PREFIX + "servers/")]
        for lease in gone:
            freed = collections.Counter()
            for key, value in changes:
                if value is None and key.startswith(PREFIX + "held/"):
                    model, holder, address = held_key(key)
                    if holder == lease and key in state:
                        freed[(model, address)] += int(state[key])
            if freed:
                ends.append((revision, lease, labels.get(lease, ""), freed))
        for key, value in changes:
            if key.startswith(PREFIX + "servers/") and value is not None:
                labels[key[len(PREFIX + "servers/"):]] = value
            if value is None:
                state.pop(key, None)
            else:
                state[key] = value
    return ends


def admitted(server, n_freed, used):
    """An event of the server's own that says it lost seats with a lease: its lease expired
    with exactly that many, or a previous run of it left at least that many held."""
    for i, text in enumerate(server.events()):
        if i in used:
            continue
        words = text.split()
        if "let this server's lease expire: the" in text:
            n = int(words[words.index("the", words.index("expire:")) + 1])
            if n == n_freed:
                used.add(i)
                return text
        if "through a previous run of this server" in text:
            n = int(words[words.index("holds") + 1])
            if n >= n_freed:
                used.add(i)
                return text
    return None


def excusals(ends, servers, samples, log, began):
    """For each lease end a server owns up to: (from when, {(model, address): n})."""
    excused = []
    used = {s.name: set() for s in servers}
    for revision, lease, label, freed in ends:
        n = sum(freed.values())
        server = next((s for s in servers if label.endswith(f":{s.port}")), None)
        said = admitted(server, n, used[server.name]) if server else None
        if not said:
            log(f"  etcd freed {n} seats with lease {lease} ({label}) at revision {revision}, "
                f"and no server said so: not excused")
            continue
        since = max((t for t, seen in samples if seen < revision), default=0.0)
        log(f"  excused from {since - began:.1f}s on: {n} seats freed with the lease of server "
            f"{server.name} at revision {revision}; it said: \"{said}\"")
        excused.append((since, freed))
    return excused


def check_clients(record, excused, left):
    """The most seats of each model the clients held at once, not counting those excused,
    the moments that was more than the pool has, and the seats left with clients that no
    excuse explains."""
    requests = record.requests
    # A give-back that got no answer may have been done: the client keeps the seat, and
    # learns it was done when the pool says it holds none. Those, where needed, count as
    # given back when they were sent.
    unanswered = collections.defaultdict(list)
    for r in requests:
        if r[3] == "-" and r[7] == "none":
            unanswered[(r[4], r[1])].append(r[5])
    timeline = []
    for _, address, _, verb, model, sent, answered, outcome in requests:
        if outcome == "granted":
            if verb == "+":
                timeline.append((answered, 1, model, address, 1))
            else:
                timeline.append((sent, 0, model, address, -1))
    excused_total = collections.Counter()
    for since, freed in excused:
        for key, n in freed.items():
            timeline.append((since, 0, key[0], key[1], ("excuse", n)))
            excused_total[key] += n
    lost = []
    for (model, address), n in left.items():
        spare = n - excused_total[(model, address)]
        done = sorted(unanswered[(model, address)])[:max(0, spare)]
        for sent in done:
            timeline.append((sent, 0, model, address, -1))
        if spare > len(done):
            lost.append((model, address, spare - len(done)))
    timeline.sort(key=lambda e: (e[0], e[1]))
    held = collections.Counter()
    excuse = collections.Counter()
    most = {m: 0 for m in SEATS}
    bad = []
    for moment, _, model, address, change in timeline:
        key = (model, address)
        if isinstance(change, tuple):
            excuse[key] = min(excuse[key] + change[1], held[key])
        else:
            held[key] += change
            excuse[key] = min(excuse[key], held[key])
        counted = sum(held[k] - excuse[k] for k in held if k[0] == model)
        most[model] = max(most[model], counted)
        if counted > SEATS[model]:
            bad.append((model, moment, counted))
    return most, bad, lost


def explain(held, record, servers, events, began):
    """What the record, etcd's history and the servers' events say of seats left held."""
    labels = {k[len(PREFIX + "servers/"):]: v for _, k, v in events
              if k.startswith(PREFIX + "servers/") and v is not None}
    for model, address in held:
        print(f"  {model} of {address}, in etcd's history:")
        for revision, key, value in events:
            if key.startswith(PREFIX + "held/") and held_key(key)[0] == model and \
                    held_key(key)[2] == address:
                lease = held_key(key)[1]
                print(f"    revision {revision}: {labels.get(lease, lease)} {value}")
        print(f"  and in the record:")
        for r in record.requests:
            if r[1] == address and r[4] == model:
                print(f"    {r[5] - began:7.2f}s to {r[2]}: {r[3]} {r[7]} "
                      f"({r[6] - r[5]:.2f} s)")
    for server in servers:
        print(f"  server {server.name} (port {server.port}) said:")
        for text in server.events():
            print(f"    {text}")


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
    stop_polling = threading.Event()
    try:
        servers = [Server(build, work, name, cluster) for name in "abc"]
        for server in servers:
            server.start()
        samples = []
        poller = threading.Thread(target=poll_revisions, args=(cluster, samples, stop_polling))
        poller.start()
        record = Record()
        end = time.monotonic() + seconds
        finish = threading.Event()
        left = {}

        def run_client(n):
            for model in client(n, servers, cluster, record, end, finish):
                key = (model, f"127.0.0.{10 + n}")
                left[key] = left.get(key, 0) + 1

        threads = [threading.Thread(target=run_client, args=(n,)) for n in range(clients)]
        scripted_held = collections.Counter()
        schedule = threading.Thread(target=faults,
                                    args=(servers, cluster, record, scripted_held, seconds, log))
        for t in threads + [schedule]:
            t.start()
        schedule.join()
        time.sleep(max(0.0, end - time.monotonic()))
        log("clients give back all they hold")
        finish.set()
        for t in threads:
            t.join()
        scripted_end(record, scripted_held, servers, cluster, log)
        for key, count in scripted_held.items():
            if count > 0:
                left[key] = left.get(key, 0) + count
        # Whatever a server still owes the pool it pays within a renewal or two; the bound is
        # the clients' patience, far above that, so that only a pool that never settles fails.
        settle_end = time.monotonic() + REPLY_WITHIN_S
        while time.monotonic() < settle_end and cluster.held() != {}:
            time.sleep(0.5)
        still_held = cluster.held()
        stop_polling.set()
        poller.join()
        log("reading etcd's history")

        events, last = cluster.history()
        most, bad = check_history(events)
        print(f"etcd: {len(events)} changes of the pool's keys up to revision {last}; most held "
              f"at once: " + ", ".join(f"{m} {most[m]} of {SEATS[m]}" for m in SEATS))
        if bad:
            failures += 1
            print(f"FAIL (a) etcd's history holds more than the pool has at {len(bad)} revisions, "
                  f"the first: revision {bad[0][0]}, {bad[0][1]} held {bad[0][2]} of {bad[0][3]}")
        else:
            print("ok   (a) etcd's history: never more held than the pool has")

        ends = lease_ends(events)
        excused = excusals(ends, servers, samples, log, began)
        most, bad, lost = check_clients(record, excused, left)
        granted = sum(1 for r in record.requests if r[3] == "+" and r[7] == "granted")
        n_excused = sum(sum(f.values()) for _, f in excused)
        print(f"clients: {granted} seats granted, {n_excused} excused as freed with a lease "
              f"their server owned up to; most held at once: "
              + ", ".join(f"{m} {most[m]} of {SEATS[m]}" for m in SEATS))
        if bad:
            failures += 1
            print(f"FAIL (b) the clients held more than the pool has at {len(bad)} moments, the "
                  f"first: {bad[0][0]} {bad[0][2]} held at {bad[0][1] - began:.1f}s")
        else:
            print("ok   (b) the clients' record: never more held than the pool has")
        if still_held:
            failures += 1
            print(f"FAIL (c) with every seat given back etcd still holds {dict(still_held)}")
            explain(still_held, record, servers, events, began)
        elif still_held is None:
            failures += 1
            print("FAIL (c) etcd could not be read at the end")
        elif lost:
            failures += 1
            print(f"FAIL (c) clients were refused seats they hold that nothing excuses: {lost}")
        else:
            kept = sum(left.values())
            print(f"ok   (c) at the end etcd holds nothing; {kept} seats the clients could not "
                  f"give back were all freed with a lease their server owned up to")

        def killed(server_name, sent, answered):
            server = next(s for s in servers if s.name == server_name)
            return any(sent <= to and answered >= since for since, to in server.killed_at)

        requests = record.requests
        unanswered = [r for r in requests if r[7] == "none" and not killed(r[2], r[5], r[6])]
        outcomes = collections.Counter(r[7] for r in requests)
        refused_gives = sum(1 for r in requests if r[7] == "refused" and r[3] == "-")
        slowest = max((r[6] - r[5] for r in requests), default=0)
        print(f"requests: {len(requests)} ({outcomes['granted']} granted, "
              f"{outcomes['refused']} refused ({refused_gives} of them give-backs), "
              f"{outcomes['none']} cut by a kill or unanswered); "
              f"the slowest answer {slowest:.1f} s (a paused server answers when it resumes)")
        if unanswered:
            failures += 1
            print(f"FAIL {len(unanswered)} requests to a live server got no answer, the first: "
                  f"{unanswered[0]}")
        else:
            print("ok   every request to a live server got an answer")
    finally:
        stop_polling.set()
        for server in servers:
            server.remove()
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("seat pool fault run: " + ("all checks passed" if failures == 0
                                     else f"{failures} checks failed"))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

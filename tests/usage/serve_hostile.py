#!/usr/bin/env python3
"""Hostile HTTP against a running `qavusage serve`: 1,000 idle connections, slow senders, huge
headers, bad methods and paths. Each connection ends by serve's own time limit at the latest
and a bad request is answered before it, the program's memory and threads stay bounded, and
a scrape succeeds meanwhile. No check is on how fast: every wait is bounded by --patience,
far above what a loaded machine takes; the exit code is the number of failed checks."""
import argparse
import socket
import time
import urllib.parse
import urllib.request

failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)))
    if not ok:
        failures += 1


def status_of(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


# How long any one wait for serve may take; set from --patience.
patience = 60


def scrape(url, source="127.0.0.1"):
    """Whether one scrape from `source` was answered with the metrics, and the exporter's
    own figures in it (they are those of the moment it was answered)."""
    parsed = urllib.parse.urlparse(url)
    conn = socket.create_connection((parsed.hostname, parsed.port), timeout=patience,
                                    source_address=(source, 0))
    conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    conn.close()
    ok = data.startswith(b"HTTP/1.1 200") and b"qavlin_model_seats_in_use" in data
    own = {}
    for line in data.decode(errors="replace").splitlines():
        if line.startswith("qavlin_exporter_connections_"):
            name, value = line.rsplit(" ", 1)
            own[name] = float(value)
    return ok, own


def open_idle(host, port, count, sources):
    conns = []
    for i in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((sources[i % len(sources)], 0))
        s.settimeout(5)
        try:
            s.connect((host, port))
            conns.append(s)
        except OSError:
            s.close()
    return conns


def closed_by_peer(conns, seconds):
    """How many of `conns` the server closed within `seconds`."""
    deadline = time.monotonic() + seconds
    closed = set()
    for s in conns:
        s.setblocking(False)
    while time.monotonic() < deadline and len(closed) < len(conns):
        for i, s in enumerate(conns):
            if i in closed:
                continue
            try:
                if s.recv(65536) == b"":
                    closed.add(i)
            except BlockingIOError:
                pass
            except OSError:
                closed.add(i)
        time.sleep(0.05)
    return len(closed)


def exchange(host, port, data):
    """What the server answers to `data` (b"" when it closes without an answer)."""
    s = socket.create_connection((host, port), timeout=patience)
    got = b""
    try:
        s.sendall(data)
    except OSError:
        pass
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    s.close()
    return got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--timeout", type=int, default=10)  # serve's --timeout
    # What the program may grow by; a sanitizer's own bookkeeping (freed memory held in
    # quarantine, shadow memory) is no growth of the program's.
    parser.add_argument("--memory-mb", type=int, default=64)
    parser.add_argument("--patience", type=int, default=patience)
    args = parser.parse_args()
    globals()["patience"] = args.patience
    parsed = urllib.parse.urlparse(args.url)
    host, port = parsed.hostname, parsed.port

    ok, _ = scrape(args.url)
    check("a scrape before", ok)
    rss_before = status_of(args.pid, "VmRSS")

    # 1,000 idle connections from ten addresses of the loopback network.
    sources = [f"127.0.0.{i}" for i in range(2, 12)]
    idle = open_idle(host, port, 1000, sources)
    check("1,000 idle connections opened", len(idle) == 1000, len(idle))
    # Answered while they wait, not once they are gone: each answer counts them waiting (they
    # wait for serve's limit, 10 s, and the scrapes take well under a second on a loaded
    # machine, so this is no check on speed).
    for _ in range(5):
        ok, own = scrape(args.url)
        waiting = own.get("qavlin_exporter_connections_waiting", 0)
        check("a scrape while they are open, answered while they wait", ok and waiting > 0,
              f"answered {ok}, {waiting} waiting")
    threads = status_of(args.pid, "Threads")
    check("threads stay bounded", threads <= 64 + 8, threads)
    closed = closed_by_peer(idle, args.timeout + patience)
    check("every idle connection is closed by the server in time", closed == len(idle),
          f"{closed} of {len(idle)}")
    for s in idle:
        s.close()

    # Slow senders: a byte every half second, never done.
    slow = open_idle(host, port, 10, ["127.0.0.12"])
    start = time.monotonic()
    done = set()
    byte = b"G"  # then never a whole request line
    while time.monotonic() - start < args.timeout + patience and len(done) < len(slow):
        for i, s in enumerate(slow):
            if i in done:
                continue
            try:
                s.send(byte)
            except OSError:
                done.add(i)
        byte = b"a"
        time.sleep(0.5)
    check("slow senders are cut off within the connection's time", len(done) == len(slow),
          f"{len(done)} of {len(slow)} after {time.monotonic() - start:.1f} s")
    for s in slow:
        s.close()

    # Huge headers and lines, bad methods and paths: short answers, never a file, each before
    # the connection's limit (none of them is closed at the limit as one timed out).
    _, own = scrape(args.url)
    timed_out_before = own.get("qavlin_exporter_connections_timed_out_total")
    cases = [
        ("a header of 1 MB", b"GET /metrics HTTP/1.1\r\nX-A: " + b"a" * (1 << 20) + b"\r\n\r\n",
         (b"", b"HTTP/1.1 431")),
        ("10,000 header fields", b"GET /metrics HTTP/1.1\r\n" + b"X: y\r\n" * 10000 + b"\r\n",
         (b"", b"HTTP/1.1 400", b"HTTP/1.1 431")),
        ("a request line of 1 MB", b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\n\r\n",
         (b"", b"HTTP/1.1 414")),
        # One field line may take most of the head's 16 KiB, as the docs say.
        ("one header line of 15 KB", b"GET /healthz HTTP/1.1\r\nX-A: " + b"a" * 15000 + b"\r\n\r\n",
         (b"HTTP/1.1 200",)),
        ("a made-up method", b"BREW /metrics HTTP/1.1\r\n\r\n", (b"HTTP/1.1 400",)),
        ("PUT", b"PUT /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", (b"HTTP/1.1 405",)),
        ("a path out of the routes", b"GET /../../../../etc/passwd HTTP/1.1\r\n\r\n",
         (b"HTTP/1.1 404",)),
        ("an encoded path out", b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n", (b"HTTP/1.1 404",)),
        ("an absolute address", b"GET http://elsewhere/etc/passwd HTTP/1.1\r\n\r\n",
         (b"HTTP/1.1 404", b"HTTP/1.1 400")),
        ("binary junk", bytes(range(256)) * 64, (b"", b"HTTP/1.1 400")),
    ]
    for name, data, answers in cases:
        got = exchange(host, port, data)
        check(f"{name}: a short answer ({got[:12]!r})",
              any(got.startswith(a) if a else got == b"" for a in answers)
              and b"root:" not in got and len(got) < 4096, got[:80])
    _, own = scrape(args.url)
    timed_out_after = own.get("qavlin_exporter_connections_timed_out_total")
    check("none of them closed at the limit instead of answered",
          timed_out_before is not None and timed_out_after == timed_out_before,
          f"timed out: {timed_out_before} before, {timed_out_after} after")

    rss_after = status_of(args.pid, "VmRSS")
    check(f"memory stays bounded (under {args.memory_mb} MB more)",
          rss_after - rss_before < args.memory_mb * 1024,
          f"{rss_before} kB -> {rss_after} kB")
    ok, _ = scrape(args.url)
    check("a scrape after", ok)
    metrics = urllib.request.urlopen(args.url + "/metrics", timeout=patience).read().decode()
    timed_out = [line for line in metrics.splitlines()
                 if line.startswith("qavlin_exporter_connections_timed_out_total ")]
    check("idle connections closed at their time are counted",
          timed_out and float(timed_out[0].split()[1]) >= 1000, timed_out)
    return failures


if __name__ == "__main__":
    raise SystemExit(main())

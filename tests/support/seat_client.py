#!/usr/bin/env python3
"""A seat client for the end-to-end tests of the Windows builds: the same command line,
output and exit status as qavclient, with no build of its own, so that a Windows preset's
tests need nothing from another preset's build. The codec is the one in docs/protocol.md.

Usage: seat_client.py HOST PORT take|give MODEL [TIMEOUT_MS]
QAV_CLIENT_SOURCE=ADDRESS connects from that local address (127.0.0.x on loopback), so that
tests can act as many clients.
"""
import os
import socket
import sys
import time

MARK = b"QAVCLI/1.0"


def shift(i):
    return (37 * i + 101) % 255


def encode(data):
    return bytes(0 if b == 0 else (b - 1 + shift(i)) % 255 + 1 for i, b in enumerate(data))


def decode(data):
    return bytes(0 if b == 0 else (b - 1 + 255 - shift(i)) % 255 + 1 for i, b in enumerate(data))


def exchange(host, port, request, timeout_s, source=None):
    """The decoded reply, or None when no connection or no reply came in time. `source`, or
    else QAV_CLIENT_SOURCE, is the local address to connect from."""
    deadline = time.monotonic() + timeout_s
    try:
        source = source or os.environ.get("QAV_CLIENT_SOURCE")
        with socket.create_connection((host, port), timeout=timeout_s,
                                      source_address=(source, 0) if source else None) as connection:
            connection.sendall(encode(request))
            reply = b""
            while len(reply) <= 1100:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                connection.settimeout(left)
                try:
                    chunk = connection.recv(2048)
                except ConnectionResetError:
                    break  # a reset after the reply still leaves the reply
                if not chunk:
                    break
                reply += chunk
            return decode(reply) if reply else None
    except OSError:
        return None


def main(argv):
    if len(argv) not in (5, 6) or argv[3] not in ("take", "give"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    host, port, verb, model = argv[1], int(argv[2]), argv[3], argv[4].upper()
    timeout_s = (int(argv[5]) if len(argv) == 6 else 5000) / 1000.0
    command = b"+" if verb == "take" else b"-"
    name = model.encode("latin-1")
    reply = exchange(host, port, command + MARK + name, timeout_s)
    if reply == command + name + command:
        outcome, status = "granted", 0
    elif reply == b"error" + name:
        outcome, status = "refused", 1
    else:
        outcome, status = "could not reach the server", 2
    print(f"{verb} {model}: {outcome}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))

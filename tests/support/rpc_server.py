#!/usr/bin/python3
"""A stand-in JSON-RPC endpoint on loopback for the node RPC tests.

Prints the port it listens on as one line once it accepts connections, then
serves until killed. Every connection gets its own thread.

Modes:
  reply    read the request, answer with --status and the bytes of
           --body-file (Content-Length declared), written --chunk bytes at a
           time, and close; with --bodies-file, of its lines the next one
           for each request, the last one again and again
  silent   accept and never answer
  trickle  answer 200 with the body, then keep sending "x" forever
  flood    answer 200 with the body, then --flood-bytes bytes of --filler
           (0: without end), then --tail; no Content-Length, so the body
           ends only when the server closes
  headers  answer a status line, then header lines without end
  long-header
           answer a status line, then one header line without end
  garbage  answer pseudo-random bytes that are not HTTP, without end
  udp      a UDP socket that reads datagrams and never answers (a resolver
           that never answers)

--record FILE stores the raw request bytes (request line, headers, body) in
FILE before answering. --log FILE adds the line "rpc [NAME]" (--name) to
FILE for every request, beside the fake programs' calls, so a test sees the
order of everything the program did. --cert/--key serve TLS, each handshake
begun --handshake-delay seconds after the connection was accepted.
"""

import argparse
import os
import random
import socket
import ssl
import sys
import threading
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def record(path, request):
    # Written whole, then renamed, so a reader never sees half a request.
    with open(path + ".part", "wb") as f:
        f.write(request)
    os.replace(path + ".part", path)


BODIES_LOCK = threading.Lock()


def next_body(args, body):
    """The body of this request: of --bodies-file, the next one in turn."""
    if not args.bodies:
        return body
    with BODIES_LOCK:
        return args.bodies.pop(0) if len(args.bodies) > 1 else args.bodies[0]


def serve(conn, args, body):
    request = read_request(conn)
    body = next_body(args, body)
    if args.log:
        with open(args.log, "a", encoding="utf-8") as log:
            log.write(f"rpc [{args.name}]\n")
    if args.record:
        record(args.record, request)
    if args.mode == "silent":
        while conn.recv(65536):
            pass
        return
    reason = b"OK" if args.status == 200 else b"Status"
    head = b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n" % (
        args.status, reason)
    if args.mode in ENDLESS_MODES:
        ENDLESS_MODES[args.mode](conn, args, head + b"Connection: close\r\n"
                                 b"\r\n" + body)
        return
    if args.mode == "trickle":
        conn.sendall(head + b"Connection: close\r\n\r\n" + body)
        while True:
            time.sleep(0.02)
            conn.sendall(b"x")
    conn.sendall(head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" %
                 len(body))
    step = args.chunk or max(len(body), 1)
    for start in range(0, len(body), step):
        conn.sendall(body[start:start + step])
        if args.chunk:
            time.sleep(0.001)


CHUNK = 1 << 20


def flood(conn, args, start):
    conn.sendall(start)
    filler = args.filler.encode() * CHUNK
    left = args.flood_bytes
    while args.flood_bytes == 0 or left > 0:
        piece = filler if args.flood_bytes == 0 else filler[:left]
        conn.sendall(piece)
        left -= len(piece)
    conn.sendall(args.tail.encode())


def endless_headers(conn, _args, _start):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    lines = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"a" * 100)
                     for i in range(CHUNK // 120))
    while True:
        conn.sendall(lines)


def long_header(conn, _args, _start):
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Filler: ")
    filler = b"a" * CHUNK
    while True:
        conn.sendall(filler)


def garbage(conn, _args, _start):
    chunk = random.Random(6).randbytes(CHUNK)
    while True:
        conn.sendall(chunk)


ENDLESS_MODES = {"flood": flood, "headers": endless_headers,
                 "long-header": long_header, "garbage": garbage}


def handle(conn, args, body, tls):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            time.sleep(args.handshake_delay)
            conn = tls.wrap_socket(conn, server_side=True)
        serve(conn, args, body)
    except (OSError, ssl.SSLError):
        pass  # the client went away or refused our certificate
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="reply",
                        choices=["reply", "silent", "trickle", "udp",
                                 *ENDLESS_MODES])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body-file")
    parser.add_argument("--bodies-file")
    parser.add_argument("--chunk", type=int, default=0)
    parser.add_argument("--flood-bytes", type=int, default=0)
    parser.add_argument("--filler", default="0")
    parser.add_argument("--tail", default="")
    parser.add_argument("--record")
    parser.add_argument("--log")
    parser.add_argument("--name", default="node")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--handshake-delay", type=float, default=0)
    args = parser.parse_args()

    body = b""
    if args.body_file:
        with open(args.body_file, "rb") as f:
            body = f.read()
    args.bodies = []
    if args.bodies_file:
        with open(args.bodies_file, "rb") as f:
            args.bodies = f.read().splitlines()

    if args.mode == "udp":
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", args.port))
        print(udp.getsockname()[1], flush=True)
        while True:
            udp.recv(65536)

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, args, body, tls),
                         daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

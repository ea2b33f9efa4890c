#!/usr/bin/python3
"""Stand-in for the network's public web host, for the tests against a real
Docker engine.

Serves HTTPS on every address (loopback for the program, the engine's bridge
for build containers). A test steers it through files in --state:
  STATE/quillstan-chain-linux-x86_64  served at /download/<that name>;
                                      absent: 404
  STATE/height                        the height text of every POST reply,
                                      or "follow FILE": the decimal height
                                      in FILE (a node's state), in hex
  STATE/slow                          present: downloads wait 60 s first
  STATE/requests                      gets "METHOD PATH" per request
Prints "ready" once it listens.
"""
import argparse
import http.server
import os
import socketserver
import ssl
import time

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=443)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--state", required=True)
args = parser.parse_args()

DOWNLOAD = "/download/quillstan-chain-linux-x86_64"


def state_file(name):
    return os.path.join(args.state, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def note(self):
        with open(state_file("requests"), "a", encoding="utf-8") as log:
            log.write(f"{self.command} {self.path}\n")

    def reply(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.note()
        path = state_file(os.path.basename(DOWNLOAD))
        if self.path != DOWNLOAD or not os.path.exists(path):
            self.reply(404, b"not found\n", "text/plain")
            return
        if os.path.exists(state_file("slow")):
            time.sleep(60)
        with open(path, "rb") as program:
            self.reply(200, program.read(), "application/octet-stream")

    def do_POST(self):
        self.note()
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(state_file("height"), encoding="utf-8") as height:
            result = height.read().strip()
        if result.startswith("follow "):
            with open(result[len("follow "):], encoding="utf-8") as followed:
                result = hex(int(followed.read().strip()))
        body = '{"jsonrpc":"2.0","id":1,"result":"%s"}' % result
        self.reply(200, body.encode(), "application/json")

    def log_message(self, *_):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("0.0.0.0", args.port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()

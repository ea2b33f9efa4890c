#!/usr/bin/python3
"""A stand-in JSON-RPC endpoint for the black-box tests.

Answers every POST with one fixed status and body, over HTTP or, given a
certificate and key, HTTPS. Prints "ready" once it listens. With --log, each
request adds the line "rpc [NAME]" to that file, beside the fake programs'
calls, so a test sees the order of everything the program did.
"""
import argparse
import http.server
import socketserver
import ssl

parser = argparse.ArgumentParser()
parser.add_argument("--address", default="127.0.0.1")
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--body", default="")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--log")
parser.add_argument("--name", default="node")
args = parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if args.log:
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(f"rpc [{args.name}]\n")
        body = args.body.encode()
        self.send_response(args.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server((args.address, args.port), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()

#!/usr/bin/python3
"""A small HTTPS server for the updater tests, on 127.0.0.1 only.

Usage: https_server.py <folder>. The folder holds server.pem and server.key; routes.json there is
read on every request, so a test can change the answers while the server runs:

  {"/latest.json": {"file": "<path>" | "body": "<text>", "status": 200,
                    "length": true,          # false: no Content-Length, the body ends at close
                    "chunks": [40, 40, 20],  # send the body in these pieces ...
                    "pause_ms": 100,         # ... with a pause after each
                    "delay_ms": 0,           # wait before answering at all
                    "wait_for": "<name>",    # answer only once the file <name> exists in the
                                             #   folder (HttpsServer::release), at most 5 min
                    "stall_after": 10,       # send this many bytes, then stop sending
                    "stall_s": 5,            #   for this long, then close
                    "redirect": "<url>"}}    # answer 302 to this address

An unknown path is 404. counts.json in the folder holds the number of requests per path and,
under "user-agent <path>", the User-Agent of the last one. The
server prints its port on the first line of its output, and ends when its standard input
closes or after ten minutes, whichever comes first.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

FOLDER = sys.argv[1]
LOCK = threading.Lock()
COUNTS = {}


def count(path, user_agent):
    with LOCK:
        COUNTS[path] = COUNTS.get(path, 0) + 1
        COUNTS["user-agent " + path] = user_agent
        tmp = os.path.join(FOLDER, "counts.json.tmp")
        with open(tmp, "w") as out:
            json.dump(COUNTS, out)
        os.replace(tmp, os.path.join(FOLDER, "counts.json"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        count(path, self.headers.get("User-Agent", ""))
        try:
            with open(os.path.join(FOLDER, "routes.json")) as routes_file:
                route = json.load(routes_file).get(path)
        except FileNotFoundError:
            route = None
        if route is None:
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        time.sleep(route.get("delay_ms", 0) / 1000)
        if "wait_for" in route:
            gate = os.path.join(FOLDER, route["wait_for"])
            deadline = time.monotonic() + 300
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.01)
        if "redirect" in route:
            self.send_response(302)
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            with open(route["file"], "rb") as body_file:
                body = body_file.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        if route.get("length", True):
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()

        pieces = []
        chunks = route.get("chunks") or [len(body)]
        offset = 0
        for size in chunks:
            pieces.append(body[offset:offset + size])
            offset += size
        if offset < len(body):
            pieces.append(body[offset:])
        stall_after = route.get("stall_after")
        sent = 0
        for piece in pieces:
            if stall_after is not None and sent + len(piece) > stall_after:
                self.wfile.write(piece[:stall_after - sent])
                self.wfile.flush()
                time.sleep(route.get("stall_s", 5))
                self.close_connection = True
                return
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            time.sleep(route.get("pause_ms", 0) / 1000)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "server.pem"), os.path.join(FOLDER, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def stop_when_parent_goes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_when_parent_goes, daemon=True).start()
    threading.Timer(600, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

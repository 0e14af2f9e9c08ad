#!/usr/bin/env python3
"""A stand-in sync server for the bridge's tests, on the standard library only.

It speaks the bridge's side of the protocol (the "KELMOV2" envelope over POST, the health route,
the event-stream WebSocket) without understanding documents, and a test steers it and reads what
it received through /_control/ routes (no password there). Prints {"port": N} once it listens.

Modes for the sync route (POST /_control/config {"sync": {...}}):
  echo    answers the client's own version vector and no updates (the server has all it sent)
  fresh   as echo, but answers a pull with 404 until some push carried updates (a server that
          does not know the workspace yet)
  relay   keeps each client's last payload and answers a client with the newest payload another
          client sent, and the version vector {} (so every push carries the whole history: enough
          for two bridges to converge through it)
  status  answers {"status": N, "body": text}
  raw     answers the bytes {"hex": ...} with status 200
  hang    never answers
"""

import argparse
import base64
import hashlib
import json
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAGIC = b"KELMOV2\x00"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def envelope(vv_text, payload=b""):
    text = vv_text.encode()
    return MAGIC + struct.pack(">I", len(text)) + text + payload


def parse_envelope(body):
    if len(body) < 12 or body[:8] != MAGIC:
        return None
    (length,) = struct.unpack(">I", body[8:12])
    if len(body) < 12 + length:
        return None
    return body[12:12 + length].decode(errors="replace"), body[12 + length:]


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.password = "pw"
        self.sync = {"mode": "echo"}
        self.health = {"status": 200, "body": '{"status":"ok","version":"0.3.4"}'}
        self.ws = {"select": "kelmo-v2", "refuse": False}
        self.requests = []
        self.relay = {}  # client instance id -> (sequence, payload)
        self.sequence = 0
        self.sockets = []  # open event-stream connections: (socket, write lock)
        self.pongs = []
        self.ws_connects = []  # (time, path, protocol header)
        self.hanging = []


STATE = State()


def ws_frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="text/plain; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def authorized(self):
        return self.headers.get("Authorization") == "Bearer " + STATE.password

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, body):
        with STATE.lock:
            STATE.requests.append({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body_hex": body.hex(),
            })

    # ---- control ----
    def control(self, body):
        path = self.path[len("/_control/"):]
        data = json.loads(body or b"{}")
        with STATE.lock:
            if path == "config":
                for key in ("sync", "health", "ws"):
                    if key in data:
                        getattr(STATE, key).clear()
                        getattr(STATE, key).update(data[key])
                if "password" in data:
                    STATE.password = data["password"]
                return self.reply(200, "{}", "application/json")
            if path == "requests":
                return self.reply(200, json.dumps(STATE.requests), "application/json")
            if path == "clear":
                STATE.requests.clear()
                return self.reply(200, "{}", "application/json")
            if path == "ws/connects":
                return self.reply(200, json.dumps(STATE.ws_connects), "application/json")
            if path == "ws/pongs":
                return self.reply(200, json.dumps(STATE.pongs), "application/json")
            sockets = list(STATE.sockets)
        sent = 0
        for sock, write_lock in sockets:
            try:
                with write_lock:
                    if path == "ws/send":
                        sock.sendall(ws_frame(0x1, data["text"].encode()))
                    elif path == "ws/binary":
                        sock.sendall(ws_frame(0x2, bytes.fromhex(data["hex"])))
                    elif path == "ws/ping":
                        sock.sendall(ws_frame(0x9, data["payload"].encode()))
                    elif path == "ws/close":
                        sock.sendall(ws_frame(0x8, struct.pack(">H", 1000)))
                    elif path == "ws/drop":
                        sock.shutdown(socket.SHUT_RDWR)
                sent += 1
            except OSError:
                pass
        return self.reply(200, json.dumps({"connections": sent}), "application/json")

    # ---- routes ----
    def do_GET(self):
        if self.path.startswith("/_control/"):
            return self.control(b"")
        self.record(b"")
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self.websocket()
        if self.path == "/health":
            if not self.authorized():
                return self.reply(401, "unauthorized")
            with STATE.lock:
                health = dict(STATE.health)
            if health.get("truncate"):
                # The head promises more than ever comes.
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b'{"status"')
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if "raw_hex" in health:
                return self.reply(health["status"], bytes.fromhex(health["raw_hex"]),
                                  "application/json")
            return self.reply(health["status"], health["body"], "application/json")
        return self.reply(404, "not found")

    def do_POST(self):
        body = self.body()
        if self.path.startswith("/_control/"):
            return self.control(body)
        self.record(body)
        if not (self.path.startswith("/api/v2/workspaces/") and self.path.endswith("/sync")):
            return self.reply(404, "not found")
        if not self.authorized():
            return self.reply(401, "unauthorized")
        with STATE.lock:
            sync = dict(STATE.sync)
        mode = sync.get("mode", "echo")
        if mode == "hang":
            with STATE.lock:
                STATE.hanging.append(self.connection)
            time.sleep(3600)
            return
        if mode == "status":
            return self.reply(sync["status"], sync.get("body", ""))
        if mode == "raw":
            return self.reply(200, bytes.fromhex(sync["hex"]), "application/octet-stream")
        parsed = parse_envelope(body)
        if parsed is None:
            return self.reply(400, "bad envelope")
        vv_text, payload = parsed
        if mode == "fresh":
            with STATE.lock:
                if payload:
                    STATE.sync["known"] = True
                elif not STATE.sync.get("known"):
                    return self.reply(404, "unknown workspace")
            return self.reply(200, envelope(vv_text), "application/octet-stream")
        if mode == "echo":
            return self.reply(200, envelope(vv_text), "application/octet-stream")
        # relay
        client = self.headers.get("X-Kelmo-Client-Instance-Id") or "pull"
        with STATE.lock:
            if payload:
                STATE.sequence += 1
                STATE.relay[client] = (STATE.sequence, payload)
            others = [v for k, v in STATE.relay.items() if k != client]
            newest = max(others)[1] if others else b""
        return self.reply(200, envelope("{}", newest), "application/octet-stream")

    def websocket(self):
        offered = self.headers.get("Sec-WebSocket-Protocol")
        with STATE.lock:
            STATE.ws_connects.append([time.time(), self.path, offered])
            config = dict(STATE.ws)
        expected = "kelmo-auth." + base64.urlsafe_b64encode(
            STATE.password.encode()).decode().rstrip("=")
        protocols = [p.strip() for p in (offered or "").split(",")]
        if config.get("refuse") or expected not in protocols:
            return self.reply(401, "unauthorized")
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        if config.get("select"):
            self.send_header("Sec-WebSocket-Protocol", config["select"])
        self.end_headers()
        self.wfile.flush()
        sock = self.connection
        write_lock = threading.Lock()
        entry = (sock, write_lock)
        with STATE.lock:
            STATE.sockets.append(entry)
        try:
            while True:
                head = read_exact(self.rfile, 2)
                if head is None:
                    break
                opcode = head[0] & 0x0F
                n = head[1] & 0x7F
                if n == 126:
                    n = struct.unpack(">H", read_exact(self.rfile, 2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", read_exact(self.rfile, 8))[0]
                mask = read_exact(self.rfile, 4) if head[1] & 0x80 else b"\0\0\0\0"
                data = read_exact(self.rfile, n) or b""
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
                if opcode == 0xA:
                    with STATE.lock:
                        STATE.pongs.append(data.decode(errors="replace"))
                elif opcode == 0x9:
                    with write_lock:
                        sock.sendall(ws_frame(0xA, data))
                elif opcode == 0x8:
                    with write_lock:
                        sock.sendall(ws_frame(0x8, data[:2]))
                    break
        except (OSError, TypeError, struct.error):
            pass
        finally:
            with STATE.lock:
                if entry in STATE.sockets:
                    STATE.sockets.remove(entry)
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

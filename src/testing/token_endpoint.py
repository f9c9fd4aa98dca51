#!/usr/bin/python3
"""A scripted HTTPS token endpoint for tests, on 127.0.0.1.

    token_endpoint.py CERT KEY RESPONSES RECORD

CERT and KEY are the PEM files the server presents. RESPONSES is a JSON file
holding a list of replies, one per request in the order the requests come
(the last one answers every request after it), each an object with
  "status"        the HTTP status (default 200),
  "body"          the body, a string sent as UTF-8 (default empty),
  "content_type"  (default "application/json"),
  "silent"        true: read and record the request, then never answer and
                  keep the connection open until the server is killed;
  "trickle"       seconds: send the head at once, then the body one byte at
                  a time, this long apart (default 0: all at once).
Every request that arrives whole is appended to RECORD, one JSON object a
line (method, path, headers as a list of [name, value], body), flushed
before the reply goes out. Header values and the body are read as Latin-1,
so each byte is one code point. A connection whose TLS handshake fails is
dropped unrecorded.

Prints the port it listens on, then a line feed, on standard output once it
accepts connections. Runs until killed.
"""

import http.server
import json
import socket
import ssl
import sys
import threading
import time

_record_lock = threading.Lock()
_count_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _reply_for_this_request(self):
        server = self.server
        with _count_lock:
            index = min(server.served, len(server.responses) - 1)
            server.served += 1
        return server.responses[index] if index >= 0 else {}

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        with _record_lock:
            with open(self.server.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()
        reply = self._reply_for_this_request()
        if reply.get("silent"):
            while True:
                time.sleep(3600)
        payload = reply.get("body", "").encode("utf-8")
        self.send_response(int(reply.get("status", 200)))
        self.send_header("Content-Type", reply.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        trickle = float(reply.get("trickle", 0))
        if trickle > 0:
            self.wfile.flush()
            for i in range(len(payload)):
                time.sleep(trickle)
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
        else:
            self.wfile.write(payload)
        self.close_connection = True

    do_POST = _answer
    do_GET = _answer
    do_PUT = _answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    address_family = socket.AF_INET

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # never completes it holds up nobody else.
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
            tls.settimeout(None)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()


def main():
    cert, key, responses_path, record_path = sys.argv[1:5]
    with open(responses_path, encoding="utf-8") as f:
        responses = json.load(f)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.context = context
    server.responses = responses
    server.served = 0
    server.record_path = record_path
    open(record_path, "w").close()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

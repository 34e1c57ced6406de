#!/usr/bin/env python3
"""Receives the demo's webhook cards on loopback.

    scripts/demo-webhook.py FILE

Listens on 127.0.0.1 with a port the system picks and prints that port on
the first line. Every POST of at most 64 KB is answered 200 {"ok": true}
and its body appended to FILE as one line; anything else is refused. The
demo seeds an external-system channel pointing here under the name
"localhost" (a host the gateway stand-in is told to deliver to), so "测试推送"
on the integrations screen shows a delivered card.
"""

import http.server
import sys

LIMIT = 64 * 1024


def handler_for(path):
    class Sink(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            size = int(self.headers.get("Content-Length") or 0)
            if size < 0 or size > LIMIT:
                self.send_error(413)
                return
            body = self.rfile.read(size).replace(b"\n", b" ")
            with open(path, "ab") as out:
                out.write(body + b"\n")
            answer = b'{"ok": true}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, fmt, *args):
            sys.stderr.write("%s\n" % (fmt % args))

    return Sink


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(sys.argv[1]))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

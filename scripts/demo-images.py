#!/usr/bin/env python3
"""Serves the demo newsletters' pictures over plain http from loopback.

    scripts/demo-images.py DIR

Serves the files of DIR (made when missing) on 127.0.0.1 with a port the
system picks, and prints that port on the first line. The demo's
newsletters (scripts/demo-mail.py --images) load their pictures from here
under the name "localhost", a local host the program is told to allow, so
a reader shows them through the program's image proxy.
"""

import functools
import http.server
import os
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
"""Host end of the probe's COM1 line: answers HELLO with WORLD, then echoes
256 bytes. Listens before QEMU starts, so no byte is lost."""
import socket
import sys

path = sys.argv[1]
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(1)
srv.settimeout(240)
conn, _ = srv.accept()
conn.settimeout(240)
buf = b""
while b"HELLO\r\n" not in buf:
    chunk = conn.recv(256)
    if not chunk:
        sys.exit("peer: line closed before HELLO")
    buf += chunk
conn.sendall(b"WORLD\r\n")
echo = buf.split(b"HELLO\r\n", 1)[1]
while len(echo) < 256:
    chunk = conn.recv(256)
    if not chunk:
        sys.exit("peer: line closed during echo")
    echo += chunk
conn.sendall(echo[:256])
ok = echo[:256] == bytes(range(256))
print("peer: echo", "intact" if ok else "damaged", flush=True)
while conn.recv(256):
    pass
sys.exit(0 if ok else 1)

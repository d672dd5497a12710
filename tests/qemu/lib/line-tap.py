#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
"""Sits on COM1's line between QEMU and the modem and notes when bytes pass,
to show how long the program's waits last on the wire.

usage: line-tap.py LISTEN_SOCKET MODEM_SOCKET LOG

LOG gets one line per chunk: seconds, direction (> to the modem, < from it)
and the bytes in hex. At the end it prints, for each command line the
program starts, the silence before it since the modem's last byte."""
import select
import socket
import sys
import time

listen_path, modem_path, log_path = sys.argv[1:4]
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(listen_path)
srv.listen(1)
srv.settimeout(300)
guest, _ = srv.accept()
modem = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
modem.connect(modem_path)

t0 = time.monotonic()
events = []
# Each side is read as soon as it has bytes and written as far as it takes
# them, so the tap itself never holds QEMU's transmitter up.
guest.setblocking(False)
modem.setblocking(False)
pending = {guest: b"", modem: b""}      # bytes waiting to be written to the key
other = {guest: modem, modem: guest}
way = {guest: ">", modem: "<"}
closed = set()
with open(log_path, "w") as log:
    while len(closed) < 2 or any(pending.values()):
        readers = [s for s in (guest, modem) if s not in closed]
        writers = [s for s in (guest, modem) if pending[s]]
        if not readers and not writers:
            break
        r, w, _ = select.select(readers, writers, [], 300)
        if not r and not w:
            break
        for s in r:
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                closed.add(s)
                if not pending[other[s]]:
                    try:
                        other[s].shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                continue
            t = time.monotonic() - t0
            events.append((t, way[s], data))
            log.write("%.6f %s %s\n" % (t, way[s], data.hex()))
            pending[other[s]] += data
        for s in w:
            try:
                n = s.send(pending[s])
            except BlockingIOError:
                continue
            except OSError:
                pending[s] = b""
                continue
            pending[s] = pending[s][n:]
            if not pending[s] and other[s] in closed:
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

# The program sends byte by byte, so a command spans many chunks.
last_in = None
line_start = True
current = None
for t, way, data in events:
    if way == "<":
        last_in = t
        continue
    for b in data:
        if line_start and b == ord("A") and last_in is not None:
            current = [t - last_in, ""]
        line_start = b == 10
        if current is not None:
            if b in (13, 10):
                print("silence %.3f s before %s" % (current[0], current[1]))
                current = None
            else:
                current[1] += chr(b) if 32 <= b < 127 else "."

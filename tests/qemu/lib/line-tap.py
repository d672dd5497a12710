#!/usr/bin/env python3
"""Sits on COM1's line between QEMU and the modem and notes when bytes pass,
to show how long the program's waits last on the wire.

usage: line-tap.py LISTEN_SOCKET MODEM_SOCKET LOG

LOG gets one line per chunk: seconds, direction (> to the modem, < from it)
and the bytes in hex. At the end it prints, for each command line the
program starts, the silence before it since the modem's last byte."""
import os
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
with open(log_path, "w") as log:
    peers = {guest: (modem, ">"), modem: (guest, "<")}
    open_ends = [guest, modem]
    while open_ends:
        ready, _, _ = select.select(open_ends, [], [], 300)
        if not ready:
            break
        for s in ready:
            data = s.recv(4096)
            other, way = peers[s]
            if not data:
                open_ends.remove(s)
                try:
                    other.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                continue
            t = time.monotonic() - t0
            events.append((t, way, data))
            log.write("%.6f %s %s\n" % (t, way, data.hex()))
            other.sendall(data)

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

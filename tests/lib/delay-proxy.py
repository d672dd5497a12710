#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# A TCP proxy on the loopback that holds every byte for a fixed time each
# way, so that a test can put a network's round trip between the program and
# a serial server (this kernel has no netem). It listens on 127.0.0.1 at a
# free port, which it writes to PORT_FILE once it listens, and forwards each
# connection to TARGET, also on the loopback.
#
#   delay-proxy.py --target 127.0.0.1:PORT --rtt-ms 20 --port-file F
#       [--silent-after BYTES]   stop forwarding either way (both sockets stay
#                                open, nothing more is read or written) once
#                                BYTES have gone towards the target: a link
#                                that goes silent mid-stream
#       [--suspend-after BYTES]  once BYTES have gone towards the target, send
#                                the client an RFC 2217 FLOWCONTROL-SUSPEND
#                                in the server's name, and never a RESUME
#       [--misreport-speed ASKED:SAID]
#                                the server's answer to SET-BAUDRATE ASKED
#                                says SAID (the server's port runs at ASKED)
#       [--log F]                a line per connection and per event
#
# What waits in the proxy is bounded (a quarter MiB each way): beyond it,
# it stops reading and the sender's own buffers fill, as on a slow link.
import argparse
import collections
import os
import select
import socket
import sys
import time

QUEUE_LIMIT = 256 * 1024
# IAC SB COM-PORT-OPTION FLOWCONTROL-SUSPEND IAC SE, as a server sends it.
SUSPEND = bytes([255, 250, 44, 108, 255, 240])


def loopback(host):
    try:
        return all(ai[4][0] in ("127.0.0.1", "::1") or ai[4][0].startswith("127.")
                   for ai in socket.getaddrinfo(host, None))
    except OSError:
        return False


class Direction:
    """One way of one connection: what came from src, waiting for its time."""

    def __init__(self, src, dst, name):
        self.src, self.dst, self.name = src, dst, name
        self.queue = collections.deque()   # [due, bytes]
        self.queued = 0
        self.forwarded = 0
        self.eof = False
        self.blocked = False


class Proxy:
    def __init__(self, args):
        self.args = args
        self.delay = args.rtt_ms / 2000.0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.setblocking(False)
        self.connections = []   # [up, down] pairs of Direction
        self.silent = False
        self.suspended = False
        self.log_file = open(args.log, "a", buffering=1) if args.log else None

    def log(self, text):
        if self.log_file:
            self.log_file.write("%.6f %s\n" % (time.monotonic(), text))

    def accept(self):
        client, _ = self.listener.accept()
        host, port = self.args.target.rsplit(":", 1)
        server = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        for s in (client, server):
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        up = Direction(client, server, "up")
        down = Direction(server, client, "down")
        self.connections.append((up, down))
        self.log("connection %d" % len(self.connections))

    def close(self, pair):
        for d in pair:
            try:
                d.src.close()
            except OSError:
                pass
        self.connections.remove(pair)
        self.log("closed up=%d down=%d" % (pair[0].forwarded, pair[1].forwarded))

    def forward(self, d, now):
        """Sends what is due; the time until the next byte is due, or None."""
        while d.queue and d.queue[0][0] <= now:
            data = d.queue[0][1]
            if self.args.silent_after is not None and d.name == "up":
                data = data[:max(self.args.silent_after - d.forwarded, 0)]
            try:
                n = d.dst.send(data) if data else 0
            except BlockingIOError:
                n = 0
            except OSError:
                d.queue.clear()
                d.eof = True
                return None
            d.forwarded += n
            d.queued -= n
            if self.args.silent_after is not None and d.name == "up" and d.forwarded >= self.args.silent_after:
                self.silent = True
                self.log("silent after %d bytes" % d.forwarded)
                return None
            if n < len(d.queue[0][1]):
                d.queue[0][1] = d.queue[0][1][n:]
                d.blocked = True
                return None
            d.queue.popleft()
        if d.eof and not d.queue:
            try:
                d.dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        return d.queue[0][0] - now if d.queue else None

    def receive(self, d):
        try:
            data = d.src.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            d.eof = True
            self.log("%s end" % d.name)
        else:
            if self.args.misreport_speed and d.name == "down":
                # The server writes each answer whole: it lies within one read.
                asked, said = (int(v) for v in self.args.misreport_speed.split(":"))
                answer = lambda rate: bytes([255, 250, 44, 101]) + rate.to_bytes(4, "big") + bytes([255, 240])
                data = data.replace(answer(asked), answer(said))
            d.queue.append([time.monotonic() + self.delay, data])
            d.queued += len(data)

    def step(self):
        now = time.monotonic()
        wake = 1.0
        readers, writers = [self.listener], []
        for pair in list(self.connections):
            if all(d.eof and not d.queue for d in pair):
                self.close(pair)
                continue
            up, down = pair
            if self.args.suspend_after is not None and not self.suspended and up.forwarded >= self.args.suspend_after:
                # Between two of the server's writes, so not inside one of its commands.
                self.suspended = True
                down.queue.append([now, SUSPEND])
                down.queued += len(SUSPEND)
                self.log("suspended after %d bytes" % up.forwarded)
            for d in pair:
                if self.silent:
                    continue
                d.blocked = False
                w = self.forward(d, now)
                if w is not None:
                    wake = min(wake, w)
                if d.blocked:
                    writers.append(d.dst)
                if not d.eof and d.queued < QUEUE_LIMIT and not self.silent:
                    readers.append(d.src)
        readable, _, _ = select.select(readers, writers, [], max(wake, 0.0))
        for r in readable:
            if r is self.listener:
                self.accept()
                continue
            for pair in self.connections:
                for d in pair:
                    if d.src is r and not d.eof and not self.silent:
                        self.receive(d)

    def run(self):
        port = self.listener.getsockname()[1]
        tmp = self.args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, self.args.port_file)
        while True:
            self.step()


def main():
    p = argparse.ArgumentParser(description="a delaying TCP proxy on the loopback")
    p.add_argument("--target", required=True, help="HOST:PORT on the loopback")
    p.add_argument("--rtt-ms", type=float, default=0.0, help="round trip added, half of it each way")
    p.add_argument("--port-file", required=True)
    p.add_argument("--silent-after", type=int, default=None)
    p.add_argument("--suspend-after", type=int, default=None)
    p.add_argument("--misreport-speed")
    p.add_argument("--log")
    args = p.parse_args()
    host = args.target.rsplit(":", 1)[0].strip("[]")
    if not loopback(host):
        sys.exit("delay-proxy: %s is not on the loopback" % host)
    if not 0 <= args.rtt_ms <= 10000:
        sys.exit("delay-proxy: --rtt-ms must lie between 0 and 10000")
    try:
        Proxy(args).run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

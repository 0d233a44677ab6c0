#!/usr/bin/env python3
"""Rapid reset: CONNECTIONS HTTP/2 connections, each opening a call and resetting it at once, again
and again, for SECONDS. Plain sockets and hand-made frames (HPACK literals only), so nothing beyond
Python is needed. Prints the calls started."""

import selectors
import socket
import struct
import sys
import time

port, connections, seconds, body_path, path = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
body = open(body_path, "rb").read()


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):  # literal header field without indexing, new name, no Huffman
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


headers = b"".join(literal(n, v) for n, v in [
    (":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1"),
    ("content-type", "application/grpc"), ("te", "trailers")])
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
SETTINGS_ACK = frame(4, 1, 0)


def one_call(stream):
    return frame(1, 4, stream, headers) + frame(0, 1, stream, body) + frame(3, 0, stream, struct.pack(">I", 8))


def open_connection():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(PREFACE + SETTINGS_ACK)
    s.setblocking(False)
    return {"sock": s, "stream": 1, "out": bytearray()}


selector = selectors.DefaultSelector()
links = [open_connection() for _ in range(connections)]
for link in links:
    selector.register(link["sock"], selectors.EVENT_READ | selectors.EVENT_WRITE, link)
started = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for key, events in selector.select(timeout=0.1):
        link = key.data
        try:
            if events & selectors.EVENT_READ:
                if not link["sock"].recv(65536):
                    raise ConnectionError("closed")
            if events & selectors.EVENT_WRITE:
                if not link["out"] and link["stream"] < 2**31 - 2:
                    link["out"] += one_call(link["stream"])
                    link["stream"] += 2
                    started += 1
                del link["out"][:link["sock"].send(link["out"])]
        except BlockingIOError:
            pass
        except (ConnectionError, OSError):
            selector.unregister(link["sock"])
            link["sock"].close()
            fresh = open_connection()
            link.update(fresh)
            selector.register(link["sock"], selectors.EVENT_READ | selectors.EVENT_WRITE, link)
print(started)

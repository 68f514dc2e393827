"""An agent stand-in for the peer check: answers the status request with the
configuration file named on the command line and every other request with
success. Run it as another user.

    python3 other_user_agent.py SOCKET CONFIG_FILE
"""

import os
import socket
import struct
import sys


def string(b):
    return struct.pack(">I", len(b)) + b


def reply(body):
    return struct.pack(">I", len(body)) + body


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    path, config = sys.argv[1], sys.argv[2].encode()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    listener.settimeout(60)
    while True:
        conn, _ = listener.accept()
        with conn:
            while True:
                head = read_exact(conn, 4)
                if head is None:
                    break
                body = read_exact(conn, struct.unpack(">I", head)[0])
                if not body:
                    break
                if body[0] == 142:
                    fields = [b"https://a.example", b"", b"12.1"] + [b""] * 5 + [config]
                    conn.sendall(reply(bytes([143]) + b"".join(string(f) for f in fields)))
                else:
                    conn.sendall(reply(bytes([6]) + string(b"")))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A stand-in Zelvo server for the integration tests.

Serves HTTPS on 127.0.0.1 with a port the OS picks, under a CA made for the
run. Every svc_*.py beside this file is a service: it is imported in name
order and its register(app, state) adds routes to the application.

    /usr/bin/python3 server.py --cert-dir DIR [--port-file FILE] [--name DNS]...
                               [--demo-sshd USER@HOST:PORT]

DIR receives ca.pem, ca.der, ca-key.pem, server.pem, server.der and
server-key.pem, and requests.jsonl, the request log (one JSON object a
line). The port is written to FILE when given (whole, via a rename), else
printed as the first line on standard output. SIGTERM or SIGINT stops it,
and so does the end of the process that started it.

With --demo-sshd the host store starts with the demo's two targets, both an
sshd that USER logs in to: one reached straight at HOST:PORT and one behind
the extender "ext1", which the forwarder relays to HOST:PORT.
"""

import argparse
import asyncio
import base64
import datetime
import importlib.util
import ipaddress
import json
import os
import signal
import ssl
import sys

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HERE = os.path.dirname(os.path.abspath(__file__))


class State:
    """What the services share: the run's certificates and the request log.

    Services may hang their own attributes on it (state.auth = ..., and so on).
    """

    def __init__(self, cert_dir):
        self.cert_dir = cert_dir
        self.requests = []
        self.log_path = os.path.join(cert_dir, "requests.jsonl")
        self.ca_cert = None
        self.ca_key = None
        # (user, "host:port") of the demo's sshd, or None.
        self.demo_sshd = None

    def record(self, entry):
        self.requests.append(entry)
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def reset(self):
        self.requests.clear()
        open(self.log_path, "w").close()


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_certificates(cert_dir, names):
    """A CA and a server certificate for 127.0.0.1, ::1, localhost and the extra names."""
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(_name("Fake Zelvo Test CA"))
        .issuer_name(_name("Fake Zelvo Test CA"))
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    alt = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
           x509.IPAddress(ipaddress.ip_address("::1"))]
    alt += [x509.DNSName(n) for n in names]
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name("127.0.0.1"))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.SubjectAlternativeName(alt), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )

    pem = serialization.Encoding.PEM
    der = serialization.Encoding.DER
    pkcs8 = serialization.PrivateFormat.PKCS8
    plain = serialization.NoEncryption()
    _write(os.path.join(cert_dir, "ca.pem"), ca_cert.public_bytes(pem))
    _write(os.path.join(cert_dir, "ca.der"), ca_cert.public_bytes(der))
    _write(os.path.join(cert_dir, "ca-key.pem"), ca_key.private_bytes(pem, pkcs8, plain))
    _write(os.path.join(cert_dir, "server.pem"), cert.public_bytes(pem))
    _write(os.path.join(cert_dir, "server.der"), cert.public_bytes(der))
    _write(os.path.join(cert_dir, "server-key.pem"), key.private_bytes(pem, pkcs8, plain))
    return ca_cert, ca_key


@web.middleware
async def record_requests(request, handler):
    state = request.app["state"]
    if not request.path.startswith("/_fake/log"):
        body = await request.read()
        peer = request.transport.get_extra_info("peername") if request.transport else None
        state.record({
            "method": request.method,
            "path": request.path,
            "raw_path": request.raw_path,
            "query": request.query_string,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "peer_port": peer[1] if peer else 0,
            "version": "%d.%d" % (request.version.major, request.version.minor),
        })
    return await handler(request)


async def log_get(request):
    return web.json_response(request.app["state"].requests)


async def log_reset(request):
    request.app["state"].reset()
    return web.json_response({})


def load_services(app, state):
    # The services import their shared pieces from this folder.
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    for name in sorted(os.listdir(HERE)):
        if not (name.startswith("svc_") and name.endswith(".py")):
            continue
        found = importlib.util.spec_from_file_location(name[:-3], os.path.join(HERE, name))
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        module.register(app, state)


async def watch_parent(stop, parent):
    """Stops the server when the process that started it is gone (a crashed test)."""
    while not stop.is_set():
        await asyncio.sleep(0.5)
        if os.getppid() != parent:
            stop.set()


async def serve(args):
    os.makedirs(args.cert_dir, exist_ok=True)
    state = State(args.cert_dir)
    state.demo_sshd = args.demo_sshd
    state.reset()
    state.ca_cert, state.ca_key = make_certificates(args.cert_dir, args.name)

    app = web.Application(middlewares=[record_requests], client_max_size=64 * 1024 * 1024)
    app["state"] = state
    app.router.add_get("/_fake/log", log_get)
    app.router.add_post("/_fake/log/reset", log_reset)
    load_services(app, state)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(args.cert_dir, "server.pem"),
                            os.path.join(args.cert_dir, "server-key.pem"))

    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=None if args.plain else context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]

    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.port_file)
    else:
        print(port, flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    watcher = asyncio.ensure_future(watch_parent(stop, args.parent))
    await stop.wait()
    watcher.cancel()
    await runner.cleanup()


def demo_sshd(text):
    user, at, address = text.rpartition("@")
    host, colon, port = address.rpartition(":")
    if not (user and at and host and colon and port.isdigit()):
        raise argparse.ArgumentTypeError("USER@HOST:PORT expected")
    return user, address


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert-dir", required=True, help="directory for the run's certificates and log")
    parser.add_argument("--port-file", help="file that receives the port")
    parser.add_argument("--name", action="append", default=[], help="extra DNS name for the server certificate")
    parser.add_argument("--plain", action="store_true", help="serve plain HTTP instead of HTTPS")
    parser.add_argument("--demo-sshd", type=demo_sshd, metavar="USER@HOST:PORT",
                        help="start with the demo's targets, which reach this sshd")
    args = parser.parse_args()
    args.parent = os.getppid()
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())

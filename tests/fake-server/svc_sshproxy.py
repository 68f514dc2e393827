"""SSH proxy service of the fake server: the websocket forwarder and the
tunnel keepalive.

The forwarder takes one binary forward request (type 40, the target and the
access token as SSH strings), answers with a forward response (type 60, a
status, the connection ID) and then relays binary messages to and from a
TCP connection. Where it connects is the test's choice: "targets" maps a
requested target text to "host:port", "default_target" serves every other
target (the demo's sshd when the server was started with --demo-sshd), and
the target "echo" or "echo:PORT" (or "echo_all") sends every piece back.
With "ping_interval" set the forwarder pings each open tunnel that often and
counts, per connection ID, the pings sent and the pongs that answered them.

Test knobs: POST /_test/sshproxy with a JSON object (see DEFAULT_KNOBS;
"reset": true restores every default first); GET /_test/sshproxy returns
the forward requests seen, the keepalives and the pings per connection ID,
the number of open tunnels and the knobs. POST /_test/sshproxy/close drops
every open tunnel's websocket.
"""

import asyncio
import copy
import itertools
import struct

from aiohttp import WSMsgType, web
from fakeshared import JSON_TYPE, bearer_user, slot as _slot

FORWARDER = "/ssh-proxy/api/v1/ws/forwarder"
KEEPALIVE = "/ssh-proxy/api/v1/forwarder/{id}/keepalive"
CHUNK = 256 * 1024

DEFAULT_KNOBS = {
    "targets": {},
    "default_target": "",
    "echo_all": False,
    # The forward response: a status to force (None: 0 for a known target and a
    # good token), hex bytes sent in its place, or a text message instead.
    "status": None,
    "response_hex": None,
    "response_text": None,
    "connection_id": None,
    # Seconds to wait before answering the forward request.
    "delay": 0.0,
    # Bytes the target side sends in the same message as its first piece.
    "greeting_hex": None,
    "keepalive_status": 200,
    # Seconds between websocket pings on each open tunnel (0: none).
    "ping_interval": 0.0,
}


class SshProxyState:
    def __init__(self, demo_sshd=None):
        self.ids = itertools.count(1)
        self.open = set()
        # The demo's extender reaches its sshd.
        self.default_target = demo_sshd[1] if demo_sshd else ""
        self.reset()

    def reset(self):
        self.knobs = copy.deepcopy(DEFAULT_KNOBS)
        self.knobs["default_target"] = self.default_target
        self.forwards = []
        self.keepalives = {}
        self.keepalive_headers = []
        self.pings = {}


def proxy_state(state):
    return _slot(state, "zelvo_sshproxy", lambda: SshProxyState(getattr(state, "demo_sshd", None)))


def _ssh_string(data, pos):
    if pos + 4 > len(data):
        raise ValueError("short string length")
    (n,) = struct.unpack(">I", data[pos:pos + 4])
    pos += 4
    if pos + n > len(data):
        raise ValueError("short string")
    return data[pos:pos + n], pos + n


def parse_forward(data):
    if len(data) < 1 or data[0] != 40:
        raise ValueError("not a forward request")
    host, pos = _ssh_string(data, 1)
    token, pos = _ssh_string(data, pos)
    return host.decode("utf-8", "replace"), token.decode("utf-8", "replace")


def forward_response(status, conn_id):
    raw = conn_id.encode()
    return bytes([60, status & 0xFF]) + struct.pack(">I", len(raw)) + raw


class Pinger:
    """Pings one tunnel every `interval` seconds. Each ping carries its own
    payload so that only a pong answering a ping of ours is counted: an
    unsolicited pong from the agent proves nothing."""

    def __init__(self, ws, interval, record):
        self.ws = ws
        self.interval = interval
        self.record = record
        self.outstanding = set()

    async def run(self):
        n = 0
        try:
            while not self.ws.closed:
                await asyncio.sleep(self.interval)
                n += 1
                payload = b"zelvo-ping-%d" % n
                self.outstanding.add(payload)
                self.record["sent"] += 1
                await self.ws.ping(payload)
        except (ConnectionError, RuntimeError):
            pass

    def pong(self, data):
        data = bytes(data)  # the payload comes as a bytearray
        if data in self.outstanding:
            self.outstanding.discard(data)
            self.record["pongs"] += 1


async def receive(ws, pinger=None):
    """The next message that is not a ping or a pong. The websocket does not
    answer pings itself (it would swallow the pongs too): this does."""
    while True:
        msg = await ws.receive()
        if msg.type == WSMsgType.PING:
            await ws.pong(msg.data)
        elif msg.type == WSMsgType.PONG:
            if pinger is not None:
                pinger.pong(msg.data)
        else:
            return msg


async def binary_messages(ws, pinger):
    while True:
        msg = await receive(ws, pinger)
        if msg.type != WSMsgType.BINARY:
            return
        yield msg.data


async def relay_ws_to_tcp(ws, writer, pinger):
    async for data in binary_messages(ws, pinger):
        writer.write(data)
        await writer.drain()
    writer.close()


async def relay_tcp_to_ws(reader, ws, greeting):
    if greeting:
        first = await reader.read(CHUNK)
        await ws.send_bytes(greeting + first)
        if not first:
            return
    while True:
        data = await reader.read(CHUNK)
        if not data:
            break
        await ws.send_bytes(data)


def register(app, state):
    st = proxy_state(state)

    async def forwarder(request):
        ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
        await ws.prepare(request)
        knobs = st.knobs
        pinger = pinging = None
        try:
            first = await receive(ws)
            if first.type != WSMsgType.BINARY:
                await ws.close()
                return ws
            try:
                host, token = parse_forward(first.data)
            except ValueError:
                await ws.send_bytes(forward_response(1, ""))
                await ws.close()
                return ws
            user = bearer_user(state, request)
            token_user = getattr(state, "zelvo_auth", None)
            token_ok = token_user is not None and token in token_user.access_tokens
            st.forwards.append({
                "host": host,
                "token_ok": token_ok,
                "raw_hex": first.data.hex(),
                "user_agent": request.headers.get("User-Agent"),
                "headers": [[k, v] for k, v in request.headers.items()],
                "bearer_user": user,
            })
            if knobs["delay"]:
                await asyncio.sleep(knobs["delay"])
            if knobs["response_text"] is not None:
                await ws.send_str(knobs["response_text"])
                await ws.close()
                return ws
            if knobs["response_hex"] is not None:
                await ws.send_bytes(bytes.fromhex(knobs["response_hex"]))
                await ws.close()
                return ws
            echo = knobs["echo_all"] or host == "echo" or host.startswith("echo:")
            address = knobs["targets"].get(host) or knobs["default_target"]
            status = knobs["status"]
            if status is None:
                status = 0 if token_ok else 2
                if status == 0 and not echo and not address:
                    status = 3
            reader = writer = None
            if status == 0 and not echo:
                h, _, p = address.rpartition(":")
                try:
                    reader, writer = await asyncio.open_connection(h, int(p))
                except OSError:
                    status = 3
            conn_id = knobs["connection_id"] or "fwd-%d" % next(st.ids)
            await ws.send_bytes(forward_response(status, conn_id if status == 0 else ""))
            if status != 0:
                await ws.close()
                return ws
            st.open.add(ws)
            if knobs["ping_interval"]:
                record = st.pings.setdefault(conn_id, {"sent": 0, "pongs": 0})
                pinger = Pinger(ws, knobs["ping_interval"], record)
                pinging = asyncio.ensure_future(pinger.run())
            greeting = bytes.fromhex(knobs["greeting_hex"]) if knobs["greeting_hex"] else b""
            if echo:
                if greeting:
                    await ws.send_bytes(greeting)
                async for data in binary_messages(ws, pinger):
                    await ws.send_bytes(data)
            else:
                up = asyncio.ensure_future(relay_ws_to_tcp(ws, writer, pinger))
                down = asyncio.ensure_future(relay_tcp_to_ws(reader, ws, greeting))
                await asyncio.wait([up, down], return_when=asyncio.FIRST_COMPLETED)
                for task in (up, down):
                    task.cancel()
                writer.close()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            if pinging is not None:
                pinging.cancel()
            st.open.discard(ws)
            if not ws.closed:
                await ws.close()
        return ws

    async def keepalive(request):
        conn_id = request.match_info["id"]
        st.keepalive_headers.append({
            "id": conn_id,
            "authorization_ok": bearer_user(state, request) is not None,
            "user_agent": request.headers.get("User-Agent"),
            "raw_path": request.raw_path,
        })
        if bearer_user(state, request) is None:
            return web.Response(status=401, text="unauthorized")
        st.keepalives[conn_id] = st.keepalives.get(conn_id, 0) + 1
        return web.Response(status=st.knobs["keepalive_status"], text="")

    async def control_get(request):
        return web.json_response({
            "forwards": st.forwards,
            "keepalives": st.keepalives,
            "keepalive_requests": st.keepalive_headers,
            "pings": st.pings,
            "open": len(st.open),
            "knobs": st.knobs,
        }, content_type=JSON_TYPE.split(";")[0])

    async def control_post(request):
        body = await request.json()
        if body.pop("reset", False):
            st.reset()
        st.knobs.update(body)
        return web.json_response({"knobs": st.knobs})

    async def close_all(request):
        for ws in list(st.open):
            await ws.close()
        return web.json_response({})

    app.router.add_get(FORWARDER, forwarder)
    app.router.add_post(KEEPALIVE, keepalive)
    app.router.add_get("/_test/sshproxy", control_get)
    app.router.add_post("/_test/sshproxy", control_post)
    app.router.add_post("/_test/sshproxy/close", close_all)

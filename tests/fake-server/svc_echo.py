"""Transport test routes: echo, fixed statuses, redirects and cookies."""

import asyncio
import base64

from aiohttp import web


async def echo(request):
    body = await request.read()
    peer = request.transport.get_extra_info("peername") if request.transport else None
    return web.json_response({
        "method": request.method,
        "path": request.path,
        "raw_path": request.raw_path,
        "query": request.query_string,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body_b64": base64.b64encode(body).decode("ascii"),
        "peer_port": peer[1] if peer else 0,
        "version": "%d.%d" % (request.version.major, request.version.minor),
    })


async def status(request):
    """/_fake/status/CODE[?reason=R&type=T&body=B] answers with that status."""
    code = int(request.match_info["code"])
    q = request.query
    resp = web.Response(status=code, reason=q.get("reason"), body=q.get("body", "").encode())
    if "type" in q:
        resp.headers["Content-Type"] = q["type"]
    return resp


async def redirect(request):
    """/_fake/redirect?to=PATH[&code=307] answers with a redirect to PATH."""
    code = int(request.query.get("code", "307"))
    return web.Response(status=code, headers={"Location": request.query.get("to", "/_fake/echo")})


async def set_cookie(request):
    """/_fake/set-cookie?c=COOKIE[&c=...]: one Set-Cookie field for each c, as given."""
    resp = web.json_response({})
    for c in request.query.getall("c", []):
        resp.headers.add("Set-Cookie", c)
    return resp


async def big(request):
    """/_fake/big?n=N answers with N bytes."""
    return web.Response(body=b"x" * int(request.query.get("n", "0")))


async def slow(request):
    """/_fake/slow?ms=N answers after N milliseconds."""
    await asyncio.sleep(int(request.query.get("ms", "0")) / 1000.0)
    return web.Response(text="late")


def register(app, state):
    app.router.add_route("*", "/_fake/echo", echo)
    app.router.add_route("*", "/_fake/echo/{tail:.*}", echo)
    app.router.add_route("*", "/_fake/status/{code}", status)
    app.router.add_route("*", "/_fake/redirect", redirect)
    app.router.add_get("/_fake/set-cookie", set_cookie)
    app.router.add_get("/_fake/big", big)
    app.router.add_get("/_fake/slow", slow)

"""Host store of the fake server: the host search with paging, behind the
auth service's bearer tokens.

Test knobs: POST /_test/hoststore with any of
  "hosts":    [HostObject]    (the searchable hosts, in order)
  "generate": {"count": n, "principal": p, "role_id": id, "role_name": name,
               "port": 22, "bare": false}
                              (appends n SSH hosts "h-00000" ...; bare ones
                              carry only an id and a name)
  "ignore_offset": true       (every page starts at the first host)
  "page_size": n              (items per page when no limit is sent)
  "reset": true               (back to no hosts, or the demo's when the server
                              was started with --demo-sshd)
GET /_test/hoststore returns every search request seen (raw query, content
type, body) and the counters.
"""

import copy
import json

from aiohttp import web
from fakeshared import JSON_TYPE, bearer_user as _bearer_user, slot as _slot


class HostStoreState:
    def __init__(self, demo_sshd=None):
        self.demo_sshd = demo_sshd
        self.reset()

    def reset(self):
        self.hosts = _demo_hosts(*self.demo_sshd) if self.demo_sshd else []
        self.ignore_offset = False
        self.page_size = 100
        self.requests = []


def _host(host_id, name, services, principals):
    return {"id": host_id, "external_id": "", "instance_id": "", "ssh_host_public_keys": [],
            "host_certificate_raw": "", "contact_address": "", "services": services,
            "principals": principals, "source_id": "", "cloud_provider": "",
            "cloud_provider_region": "", "status": [], "created": "", "updated": "",
            "updated_by": "", "zelvo_configured": "", "distinguished_name": "",
            "common_name": name, "organization": "", "organizational_unit": "", "zone": "",
            "scope": [], "host_type": "", "host_classification": "", "comment": "",
            "addresses": [], "tags": []}


def _demo_hosts(user, address):
    """A target at the demo's sshd and one behind the extender "ext1" (which the
    forwarder relays to the same sshd), both for the role "developers"."""
    host, _, port = address.rpartition(":")
    principals = [{"principal": user, "passphrase": "", "use_user_account": False, "source": "",
                   "roles": [{"id": "r-dev", "name": "developers"}], "applications": []}]
    return [_host("h-demo-1", "demo-sshd", [{"service": "SSH", "address": host, "port": int(port), "source": ""}],
                  principals),
            _host("h-demo-2", "demo-behind-extender",
                  [{"service": "SSH", "address": "ext1/sshd.internal", "port": 22, "source": ""}],
                  copy.deepcopy(principals))]


def _json(status, obj):
    return web.Response(status=status, body=json.dumps(obj).encode(),
                        headers={"Content-Type": JSON_TYPE})


def register(app, state):
    st = _slot(state, "zelvo_hoststore", lambda: HostStoreState(getattr(state, "demo_sshd", None)))

    async def search(request):
        raw = await request.read()
        st.requests.append({"query": request.raw_path.partition("?")[2],
                            "content_type": request.headers.get("Content-Type"),
                            "user_agent": request.headers.get("User-Agent"),
                            "body": raw.decode(errors="replace")})
        if _bearer_user(state, request) is None:
            return _json(401, {"error_code": "UNAUTHORIZED", "error_message": "not logged in"})
        try:
            criteria = json.loads(raw) if raw else {}
        except ValueError:
            return _json(400, {"error_message": "bad search body"})
        if request.query.get("filter") != "accessible":
            return _json(400, {"error_message": "filter=accessible expected"})
        try:
            offset = int(request.query.get("offset", "0"))
            limit = int(request.query.get("limit", str(st.page_size)))
        except ValueError:
            return _json(400, {"error_message": "bad paging"})
        if not isinstance(criteria.get("service"), list):
            return _json(400, {"error_message": "service list expected"})
        hosts = st.hosts
        keywords = criteria.get("keywords", "")
        if keywords:
            hosts = [h for h in hosts if keywords in h["common_name"]]
        start = 0 if st.ignore_offset else offset
        page = hosts[start:start + limit]
        return _json(200, {"count": len(hosts), "items": page})

    async def control_get(request):
        return _json(200, {"requests": st.requests, "count": len(st.requests)})

    async def control_post(request):
        body = await request.json()
        if body.pop("reset", False):
            st.reset()
        if "hosts" in body:
            st.hosts = body.pop("hosts")
        gen = body.pop("generate", None)
        if gen:
            role = {"id": gen.get("role_id", "r-dev"), "name": gen.get("role_name", "developers")}
            for i in range(gen["count"]):
                n = len(st.hosts)
                if gen.get("bare"):
                    st.hosts.append({"id": "h-%05d" % n, "common_name": "host-%05d" % n})
                    continue
                st.hosts.append(_host(
                    "h-%05d" % n, "host-%05d" % n,
                    [{"service": "SSH", "address": "10.%d.%d.%d" % (n >> 16, (n >> 8) & 255, n & 255),
                      "port": gen.get("port", 22), "source": ""}],
                    [{"principal": gen.get("principal", "root"), "passphrase": "",
                      "use_user_account": False, "source": "", "roles": [role],
                      "applications": []}]))
        for key, value in body.items():
            if key not in ("ignore_offset", "page_size"):
                return _json(400, {"error": "unknown knob " + key})
            setattr(st, key, value)
        return _json(200, {"hosts": len(st.hosts)})

    app.router.add_post("/host-store/api/v1/hosts/search", search)
    app.router.add_get("/_test/hoststore", control_get)
    app.router.add_post("/_test/hoststore", control_post)

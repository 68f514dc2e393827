"""Role store of the fake server: current user, AWS roles linked to the user
and temporary AWS credentials of a role, behind the auth service's bearer
tokens.

Test knobs: POST /_test/rolestore with any of
  "users":     {principal: User record}   (the record "principal" is filled in)
  "awsroles":  {principal: [LinkedAWSRole]}
  "aws_expires_in": seconds from now for the credentials' "expires"
  "aws_failures": {role id: {"status": n, "body": text, "content_type": text}}
  "aws_tokens": {role id: {field: value}}   (replaces fields of the credentials)
  "aws_tokens_from": the first credentials request (counted from 1) that
                     "aws_tokens" applies to
  "current_user_status": a forced status for the current-user request (0: none)
  "content_type": the content type of successful replies
  "reset": true   (defaults first)
GET /_test/rolestore returns the counters and the last requests seen.
"""

import copy
import datetime
import json

from aiohttp import web
from fakeshared import JSON_TYPE, bearer_user as _bearer_user, slot as _slot


def _default_users():
    def user(principal, roles):
        return {"id": "u-" + principal, "principal": principal, "roles": roles,
                "permissions": [], "mfa": {"seed": {}}, "RefreshTimestamp": ""}
    agent_roles = [
        {"id": "r-sys", "name": "zelvo-user", "system": True, "permissions": []},
        {"id": "r-dev", "name": "developers", "permit_agent": True, "permissions": []},
        {"id": "r-ops", "name": "operations", "permit_agent": True, "permissions": []},
    ]
    return {name: user(name, copy.deepcopy(agent_roles)) for name in ("alice", "bob", "carol")}


def _default_awsroles():
    items = [
        {"id": "aws-1", "name": "aws-readonly", "arn": "arn:aws:iam::123456789012:role/readonly",
         "description": "Read only"},
        {"id": "aws-2", "name": "aws-admin", "arn": "arn:aws:iam::123456789012:role/admin",
         "description": "Administrator"},
    ]
    return {name: copy.deepcopy(items) for name in ("alice", "bob", "carol")}


class RoleStoreState:
    def __init__(self):
        self.reset()

    def reset(self):
        self.users = _default_users()
        self.awsroles = _default_awsroles()
        self.aws_expires_in = 3600
        self.aws_failures = {}
        self.aws_tokens = {}
        self.aws_tokens_from = 1
        self.current_user_status = 0
        self.content_type = JSON_TYPE
        self.counters = {"current": 0, "awsroles": 0, "awstoken": 0}
        self.last = {}


def _json(status, obj, content_type=JSON_TYPE):
    return web.Response(status=status, body=json.dumps(obj).encode(),
                        headers={"Content-Type": content_type})


def _unauthorized():
    return _json(401, {"error_code": "UNAUTHORIZED", "error_message": "not logged in"})


def register(app, state):
    st = _slot(state, "zelvo_rolestore", RoleStoreState)

    def seen(name, request):
        st.counters[name] += 1
        st.last[name] = {"path": request.raw_path,
                         "headers": {k: request.headers.get(k) for k in
                                     ("Authorization", "User-Agent", "Content-Type")}}

    async def current_user(request):
        seen("current", request)
        user = _bearer_user(state, request)
        if user is None:
            return _unauthorized()
        if st.current_user_status:
            return _json(st.current_user_status, {"error_message": "forced failure"})
        record = copy.deepcopy(st.users.get(user, {"principal": user, "roles": []}))
        record["principal"] = user
        return _json(200, record, st.content_type)

    async def awsroles(request):
        seen("awsroles", request)
        user = _bearer_user(state, request)
        if user is None:
            return _unauthorized()
        items = st.awsroles.get(user, [])
        return _json(200, {"count": len(items), "items": items}, st.content_type)

    async def awstoken(request):
        seen("awstoken", request)
        user = _bearer_user(state, request)
        if user is None:
            return _unauthorized()
        role_id = request.match_info["role_id"]
        failure = st.aws_failures.get(role_id)
        if failure is not None:
            return web.Response(status=failure.get("status", 403),
                                body=failure.get("body", "").encode(),
                                headers={"Content-Type": failure.get("content_type", JSON_TYPE)})
        if not any(r.get("id") == role_id for r in st.awsroles.get(user, [])):
            return _json(404, {"error_code": "NOT_FOUND",
                               "error_message": "AWS role not mapped to the user"})
        expires = (datetime.datetime.now(datetime.timezone.utc)
                   + datetime.timedelta(seconds=st.aws_expires_in)).replace(microsecond=0)
        token = {
            "access_key_id": "ASIA" + role_id.upper().replace("-", "") + "EXAMPLE",
            "secret_access_key": "secret-" + role_id,
            "session_token": "session-" + role_id,
            "expires": expires.isoformat().replace("+00:00", "Z"),
        }
        if st.counters["awstoken"] >= st.aws_tokens_from:
            token.update(st.aws_tokens.get(role_id, {}))
        return _json(200, token, st.content_type)

    async def control_get(request):
        return _json(200, {"counters": st.counters, "last": st.last})

    async def control_post(request):
        body = await request.json()
        if body.pop("reset", False):
            st.reset()
        for key, value in body.items():
            if not hasattr(st, key) or key in ("counters", "last"):
                return _json(400, {"error": "unknown knob " + key})
            setattr(st, key, value)
        return _json(200, {})

    app.router.add_get("/role-store/api/v1/users/current", current_user)
    app.router.add_get("/role-store/api/v1/users/current/awsroles", awsroles)
    app.router.add_get("/role-store/api/v1/roles/{role_id}/awstoken", awstoken)
    app.router.add_get("/_test/rolestore", control_get)
    app.router.add_post("/_test/rolestore", control_post)

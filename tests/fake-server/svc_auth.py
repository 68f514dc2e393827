"""Auth service of the fake server: OAuth 2 authorization with PKCE, password
login with multi-factor challenges, token grant and refresh, status.

Test knobs: POST /_test/auth with a JSON object of knobs (see DEFAULT_KNOBS;
"users" replaces the user table, "reset": true restores every default first);
GET /_test/auth returns the counters, the last requests seen and the knobs.
Issued access tokens live in state.zelvo_auth.access_tokens (token -> user),
where the role and host stores look bearer credentials up.
"""

import base64
import copy
import hashlib
import json
import secrets
import time

from aiohttp import web
from fakeshared import JSON_TYPE, slot as _slot

PREFIX = "/auth/api/v1"
SESSION_COOKIE = "zelvo_login_session"

DEFAULT_USERS = {
    "alice": {"password": "alice-password", "challenges": []},
    "bob": {
        "password": "bob-password",
        "challenges": [
            {"instruction": "Enter the code from your authenticator app",
             "challenge": "Code: ", "echo": False, "answer": "123456"},
        ],
    },
    "carol": {
        "password": "carol-password",
        "challenges": [
            {"instruction": "Second factor required", "challenge": "PIN: ",
             "echo": False, "answer": "4321"},
            {"instruction": "", "challenge": "Favourite colour: ",
             "echo": True, "answer": "blue"},
        ],
    },
}

DEFAULT_KNOBS = {
    # authorization: the status and how the Location is formed:
    # "normal", "none" (no header), "no_token", "two_tokens", "empty".
    "authorize_status": 307,
    "authorize_location": "normal",
    # login step: a forced failure status (0: none) with an optional JSON
    # OAuth error body; the reply's shape for a finished login.
    "login_fail_status": 0,
    "login_fail_body": None,
    "login_state_override": None,
    "login_reply": "normal",  # normal, no_code, web_ui, code_and_mfa
    # token grant and refresh
    "expires_in": 3600,
    "token_type": "Bearer",
    "issue_refresh_token": True,
    "token_fail_status": 0,
    "token_fail_body": None,
    "refresh_fail_status": 0,
    "refresh_fail_body": None,
    "refresh_omit_refresh_token": False,
    "refresh_expires_in": None,
    "refresh_delay": 0.0,
    # the next token request (grant or refresh) answers 307 to this Location
    "token_redirect": None,
    # status
    "status_code": 200,
    "status_version": "3.7.1 (fake)",
    "status_content_type": JSON_TYPE,
}


class AuthState:
    def __init__(self):
        self.reset()

    def reset(self):
        self.knobs = copy.deepcopy(DEFAULT_KNOBS)
        self.users = copy.deepcopy(DEFAULT_USERS)
        self.sessions = {}       # login token -> session
        self.codes = {}          # authorization code -> grant
        self.access_tokens = {}  # access token -> user name
        self.refresh_tokens = {}  # refresh token -> user name
        self.counters = {"authorize": 0, "login": 0, "token": 0, "refresh": 0, "token_redirect": 0}
        self.last = {}


def auth_state(state):
    return _slot(state, "zelvo_auth", AuthState)


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _json(status, obj, headers=None):
    return web.Response(status=status, body=json.dumps(obj).encode(),
                        headers={"Content-Type": JSON_TYPE, **(headers or {})})


def _oauth_error(status, code, description, body=None):
    if body is not None:
        return _json(status, body)
    return _json(status, {"error": code, "error_description": description})


def _headers_seen(request):
    return {k: request.headers.get(k) for k in
            ("Content-Type", "Authorization", "User-Agent", "Cookie")}


def register(app, state):
    st = auth_state(state)

    async def authorize(request):
        st.counters["authorize"] += 1
        st.last["authorize"] = {"query": request.raw_path.partition("?")[2],
                                "headers": _headers_seen(request)}
        k = st.knobs
        q = request.query
        if k["authorize_status"] != 307:
            if k["authorize_status"] == 400:
                return _oauth_error(400, "invalid_client", "unknown client")
            return web.Response(status=k["authorize_status"],
                                headers={"Location": "/elsewhere"})
        if (q.get("response_type") != "code" or q.get("code_challenge_method") != "S256"
                or not q.get("code_challenge") or not q.get("state")):
            return _oauth_error(400, "invalid_request", "bad authorization query")
        login_token = secrets.token_urlsafe(18)
        cookie = secrets.token_urlsafe(18)
        st.sessions[login_token] = {
            "cookie": cookie, "state": q.get("state"), "client_id": q.get("client_id"),
            "redirect_uri": q.get("redirect_uri"), "challenge": q.get("code_challenge"),
            "user": None, "step": 0,
        }
        mode = k["authorize_location"]
        headers = {"Set-Cookie": f"{SESSION_COOKIE}={cookie}; Path=/; HttpOnly"}
        if mode == "normal":
            headers["Location"] = f"/login?token={login_token}&next=1"
        elif mode == "no_token":
            headers["Location"] = "/login?next=1"
        elif mode == "two_tokens":
            headers["Location"] = f"/login?token={login_token}&token={login_token}"
        elif mode == "empty":
            headers["Location"] = ""
        return web.Response(status=307, headers=headers)

    def finished(session):
        """The reply of a login whose every factor was answered."""
        k = st.knobs
        code = secrets.token_urlsafe(18)
        st.codes[code] = dict(session)
        reply_state = k["login_state_override"]
        if reply_state is None:
            reply_state = session["state"]
        shape = k["login_reply"]
        if shape == "no_code":
            return _json(200, {"state": reply_state})
        if shape == "web_ui":
            return _json(200, {"token": secrets.token_urlsafe(8),
                               "redirect_uri": "/ui/login"})
        reply = {"code": code, "state": reply_state}
        if shape == "code_and_mfa":
            reply["mfa"] = {"instruction": "ignored", "challenge": "ignored", "echo": False}
        return _json(200, reply)

    def challenge_reply(login_token, session):
        user = st.users[session["user"]]
        ch = user["challenges"][session["step"]]
        new_token = secrets.token_urlsafe(18)
        del st.sessions[login_token]
        st.sessions[new_token] = session
        return _json(200, {"token": new_token,
                           "mfa": {"instruction": ch["instruction"],
                                   "challenge": ch["challenge"], "echo": ch["echo"]}})

    async def login(request):
        st.counters["login"] += 1
        raw = await request.read()
        st.last["login"] = {"headers": _headers_seen(request),
                            "keys": None}
        k = st.knobs
        if k["login_fail_status"]:
            if k["login_fail_body"] is not None:
                return _json(k["login_fail_status"], k["login_fail_body"])
            return web.Response(status=k["login_fail_status"], text="refused",
                                content_type="text/plain")
        if request.headers.get("Content-Type") != "application/json":
            return _oauth_error(400, "invalid_request", "login body must be JSON")
        try:
            body = json.loads(raw)
        except ValueError:
            return _oauth_error(400, "invalid_request", "login body is not JSON")
        st.last["login"]["keys"] = list(body.keys())
        login_token = body.get("token", "")
        session = st.sessions.get(login_token)
        if session is None:
            return _oauth_error(400, "invalid_request", "unknown login token")
        if request.cookies.get(SESSION_COOKIE) != session["cookie"]:
            return _oauth_error(400, "invalid_request", "login session cookie missing")
        if session["user"] is None:
            name = body.get("username", "")
            user = st.users.get(name)
            if user is None or body.get("password") != user["password"]:
                return _oauth_error(400, "invalid_grant", "Invalid user name or password")
            session["user"] = name
            session["step"] = 0
        else:
            user = st.users[session["user"]]
            ch = user["challenges"][session["step"]]
            if body.get("challenge_response") != ch["answer"]:
                return _oauth_error(400, "invalid_grant", "Invalid challenge response")
            session["step"] += 1
        if session["step"] < len(user["challenges"]):
            return challenge_reply(login_token, session)
        del st.sessions[login_token]
        return finished(session)

    def issue_tokens(user, expires_in, with_refresh):
        access = "at-" + secrets.token_urlsafe(24)
        st.access_tokens[access] = user
        reply = {"access_token": access, "token_type": st.knobs["token_type"],
                 "expires_in": expires_in}
        if with_refresh:
            refresh = "rt-" + secrets.token_urlsafe(24)
            st.refresh_tokens[refresh] = user
            reply["refresh_token"] = refresh
        return reply

    async def token(request):
        import asyncio
        k = st.knobs
        raw = (await request.read()).decode()
        form = await request.post()
        grant = form.get("grant_type")
        st.last["token_" + str(grant)] = {"body": raw, "headers": _headers_seen(request)}
        if k["token_redirect"]:
            location, k["token_redirect"] = k["token_redirect"], None
            st.counters["token_redirect"] += 1
            return web.Response(status=307, headers={"Location": location})
        if request.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            return _oauth_error(400, "invalid_request", "form expected")
        if grant == "authorization_code":
            st.counters["token"] += 1
            if k["token_fail_status"]:
                return _oauth_error(k["token_fail_status"], "invalid_grant", "refused",
                                    k["token_fail_body"])
            grant_rec = st.codes.pop(form.get("code", ""), None)
            if grant_rec is None:
                return _oauth_error(400, "invalid_grant", "unknown authorization code")
            verifier = form.get("code_verifier", "")
            expected = _b64url(hashlib.sha256(verifier.encode()).digest())
            if not verifier or expected != grant_rec["challenge"]:
                return _oauth_error(400, "invalid_grant", "PKCE verification failed")
            client_id = form.get("client_id")
            basic = request.headers.get("Authorization", "")
            if basic.startswith("Basic "):
                client_id = base64.b64decode(basic[6:]).decode().partition(":")[0]
            if (client_id != grant_rec["client_id"]
                    or form.get("redirect_uri") != grant_rec["redirect_uri"]):
                return _oauth_error(400, "invalid_client", "client mismatch")
            return _json(200, issue_tokens(grant_rec["user"], k["expires_in"],
                                           k["issue_refresh_token"]))
        if grant == "refresh_token":
            st.counters["refresh"] += 1
            if k["refresh_delay"]:
                await asyncio.sleep(k["refresh_delay"])
            expected_basic = "Basic " + base64.b64encode(
                (form.get("client_id", "") + ":").encode()).decode()
            if request.headers.get("Authorization") != expected_basic:
                return _oauth_error(400, "invalid_client", "client credentials missing")
            if k["refresh_fail_status"]:
                return _oauth_error(k["refresh_fail_status"], "invalid_grant",
                                    "refresh refused", k["refresh_fail_body"])
            user = st.refresh_tokens.get(form.get("refresh_token", ""))
            if user is None:
                return _oauth_error(400, "invalid_grant", "unknown refresh token")
            expires_in = k["refresh_expires_in"] or k["expires_in"]
            reply = issue_tokens(user, expires_in, not k["refresh_omit_refresh_token"])
            return _json(200, reply)
        return _oauth_error(400, "unsupported_grant_type", "")

    async def status(request):
        k = st.knobs
        body = {"version": k["status_version"], "api_version": "v1",
                "status": "OK", "status_message": "", "app_id": "auth"}
        return web.Response(status=k["status_code"], body=json.dumps(body).encode(),
                            headers={"Content-Type": k["status_content_type"]})

    async def control_get(request):
        return _json(200, {"counters": st.counters, "last": st.last, "knobs": st.knobs})

    async def control_post(request):
        body = await request.json()
        if body.pop("reset", False):
            st.reset()
        if "users" in body:
            st.users = body.pop("users")
        for key, value in body.items():
            if key not in st.knobs:
                return _json(400, {"error": "unknown knob " + key})
            st.knobs[key] = value
        return _json(200, {"counters": st.counters})

    async def expire_tokens(request):
        st.access_tokens.clear()
        return _json(200, {})

    app.router.add_get(PREFIX + "/oauth/authorize", authorize)
    app.router.add_post(PREFIX + "/login", login)
    app.router.add_post(PREFIX + "/oauth/token", token)
    app.router.add_get(PREFIX + "/status", status)
    app.router.add_get("/_test/auth", control_get)
    app.router.add_post("/_test/auth", control_post)
    app.router.add_post("/_test/auth/revoke", expire_tokens)

"""Pieces that the fake server's services share."""

JSON_TYPE = "application/json; charset=UTF-8"


def slot(state, name, factory):
    """The service's own part of the shared state, made on first use."""
    if isinstance(state, dict):
        return state.setdefault(name, factory())
    if not hasattr(state, name):
        setattr(state, name, factory())
    return getattr(state, name)


def bearer_user(state, request):
    """The user behind the request's bearer token (issued by svc_auth), or None."""
    auth = state.get("zelvo_auth") if isinstance(state, dict) else getattr(state, "zelvo_auth", None)
    header = request.headers.get("Authorization", "")
    if auth is None or not header.startswith("Bearer "):
        return None
    return auth.access_tokens.get(header[len("Bearer "):])

#!/bin/sh
# Writes the seed corpus of replies_fuzz from a run of the fake server:
# the first byte of each seed picks the decoder (0 identities, 1 sign,
# 2 health/error, 3 CA list, 4 statement).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
out="$here/corpus"
dir=$(mktemp -d)
/usr/bin/python3 "$top/tests/fake-server/server.py" --cert-dir "$dir" --port-file "$dir/port" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$dir"' EXIT
i=0
while [ ! -f "$dir/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
base="https://127.0.0.1:$(cat "$dir/port")"
auth="Authorization: Basic $(printf 'alice:alice-password' | base64 | tr -d '=')"
key=$(awk '{print $2}' "$here/../testdata/agent_rsa.pub" | tr -d '=')
seed() { printf "\\$(printf '%03o' "$1")" > "$out/$2"; cat >> "$out/$2"; }
mkdir -p "$out"
curl -s --cacert "$dir/ca.pem" -H "$auth" -H 'Content-Type: application/json' -d "{\"public_key\":\"$key\"}" \
  "$base/authorizer/api/v1/ca/authorize?type=openssh-cert%2Cssh-public-key" > "$dir/id.json"
seed 0 identities < "$dir/id.json"
pk=$(/usr/bin/python3 -c 'import json,sys; k=json.load(open(sys.argv[1]))["principal_keys"][0]; print(k["public_key"])' "$dir/id.json")
curl -s --cacert "$dir/ca.pem" -H "$auth" -H 'Content-Type: application/json' \
  -d "{\"id\":\"principal-rsa\",\"group_id\":\"grp/one\",\"publicKey\":\"$pk\",\"type\":\"rsa-sha2-256\",\"data\":\"ZGF0YQ\"}" \
  "$base/authorizer/api/v1/principals/Z3JwL29uZQ/sign?key_id=principal-rsa" | seed 1 sign
printf '{"errors":["a","b"]}' | seed 2 health
printf '{"error_code":"E1","error_message":"denied"}' | seed 2 error
curl -s --cacert "$dir/ca.pem" "$base/authorizer/api/v1/cas" | seed 3 cas
printf '{"uid":-1,"created":1000,"username":"u","addresses":["a","bc"],"signerId":"s","signature":"AAAA"}' | seed 4 statement

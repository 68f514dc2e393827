#!/bin/sh
# Writes the seed corpus of ctl_replies_fuzz: a request selector byte, then a
# reply body as the agent sends it.
set -e
cd "$(dirname "$0")/corpus"
# status: nine strings
printf '\000\217' > status && for f in https://z 1 12.1 in alice root@web dev aws /c.json; do
  n=$(printf '%s' "$f" | wc -c); printf "\\000\\000\\000\\$(printf '%03o' "$n")%s" "$f" >> status; done
# roles: two rows
printf '\001\211\000\000\000\003ops\001\000\000\000\003dev\000' > roles
# AWS roles: one row
printf '\002\222\000\000\000\010a|b desc\001' > awsroles
# targets: one host, one target with one role
printf '\003\214\000\000\000\001\000\000\000\003web\000\000\000\001\000\000\000\010root@web\001\000\000\000\001\000\000\000\003dev' > targets
# login: a challenge
printf '\004\206\000\000\000\004info\000\000\000\004Code\000' > challenge
# select: success with a name, and a failure with a message
printf '\005\006\000\000\000\010root@web' > select
printf '\005\005\000\000\000\002no' > failure

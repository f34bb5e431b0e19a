#!/usr/bin/env bash
# scripts/scale-demo runs its whole demonstration and leaves nothing behind:
# once when it exits by itself, once when Ctrl-C stops it. Each run must show
# requests reaching all three instances behind HAProxy, a new case seen
# through HAProxy, a rolling restart under load without one failed request
# (a drain answering its request in flight while /ready says 503), and the
# instance of a frozen replica, then of a replica that stops applying the
# primary's changes, leaving the rotation and coming back, again without a
# failed request.
#
# TARVELIN_BUILD_DIR (default build/) holds the binary it runs.
set -euo pipefail

cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/../.."
# shellcheck source=scripts/lib/common.sh
source scripts/lib/common.sh

export TARVELIN_BIN
TARVELIN_BIN=$(realpath -- "${TARVELIN_BUILD_DIR:-build}/tarvelin")
[[ -x $TARVELIN_BIN ]] || die "no binary at $TARVELIN_BIN"

fail() { printf '[tarvelin] scale-demo: FAILED: %s\n' "$*" >&2; exit 1; }

out=$(mktemp "${TMPDIR:-/tmp}/tarvelin-scale-test.XXXXXX")
demo=
cleanup() {
  if [[ -n $demo ]]; then kill -TERM "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true; fi
  rm -f -- "$out"
}
trap cleanup EXIT

# listening PORT: true while a socket listens on PORT (state 0A in
# /proc/net/tcp*).
listening() {
  local hex
  printf -v hex ':%04X' "$1"
  awk -v p="$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6
}

# check_run: what the demonstration printed, and that nothing it started is
# left: its directory, a process with that directory in its command line or
# as its working directory, a listener on one of its ports.
check_run() {
  local line dir ports port p
  grep -Eq '^requests through haproxy reached every instance: (. [1-9][0-9]*(, |$)){3}' "$out" ||
    fail "requests did not reach every instance"
  grep -q '^seen through haproxy after [0-9]* ms' "$out" || fail "no case seen through haproxy"
  [[ $(grep -Ec '^  [abc]: SIGTERM' "$out") == 3 ]] || fail "not every instance got SIGTERM"
  [[ $(grep -Ec '^    [abc] exited 0, ' "$out") == 3 ]] || fail "not every instance exited 0"
  [[ $(grep -Ec '^    started again: haproxy: a UP, b UP, c UP, ' "$out") == 3 ]] ||
    fail "not every instance came back into HAProxy's rotation"
  grep -q '^    /ready: 503 not ready: shutting down$' "$out" ||
    fail "/ready did not turn 503 in the drain"
  grep -q '^    lock released: the request in flight answered 200$' "$out" ||
    fail "the request in flight was not answered during the drain"
  grep -Eq '^rolling restart: [1-9][0-9]* requests, 0 failed ' "$out" ||
    fail "requests failed across the rolling restart"
  grep -Eq '^b out of rotation [0-9.]+ s after its replica stopped$' "$out" ||
    fail "the instance of the frozen replica did not leave the rotation"
  grep -Eq '^b back in rotation [0-9.]+ s after its replica resumed$' "$out" ||
    fail "the instance of the frozen replica did not come back"
  grep -Eq '^frozen replica: [1-9][0-9]* requests, 0 failed ' "$out" ||
    fail "requests failed while a replica was frozen"
  grep -Eq '^c out of rotation [0-9.]+ s after its replica stopped applying$' "$out" ||
    fail "the instance of the replica that stopped applying did not leave the rotation"
  grep -Eq '^c back in rotation [0-9.]+ s after its replica applied again$' "$out" ||
    fail "the instance of the replica that applied again did not come back"
  grep -Eq '^replica not applying: [1-9][0-9]* requests, 0 failed ' "$out" ||
    fail "requests failed while a replica did not apply"
  line=$(grep -o 'scale-demo dir=[^ ]* ports=[0-9,]*' "$out") || fail "no dir and ports line"
  dir=${line#scale-demo dir=}
  dir=${dir%% *}
  ports=${line##*ports=}
  [[ $dir == */tarvelin-scale.* && ! -e $dir ]] || fail "$dir is left"
  for p in /proc/[0-9]*; do
    if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qF -- "$dir" ||
      [[ $(readlink "$p/cwd" 2>/dev/null) == "$dir"* ]]; then
      fail "process ${p#/proc/} is left: $(tr '\0' ' ' <"$p/cmdline")"
    fi
  done
  for port in ${ports//,/ }; do
    ! listening "$port" || fail "port $port still listens"
  done
}

log "scale-demo, exiting by itself"
start=$SECONDS
status=0
SCALE_DEMO_WAIT=0 timeout 180 scripts/scale-demo >"$out" 2>&1 || status=$?
((status == 0)) || { cat "$out" >&2; fail "exit status $status"; }
check_run
log "first run: $((SECONDS - start)) s"

# A background job of a script starts with SIGINT ignored, and bash cannot
# trap a signal ignored on entry: env gives the demo its default back.
log "scale-demo, stopped by Ctrl-C"
start=$SECONDS
env --default-signal=INT scripts/scale-demo >"$out" 2>&1 &
demo=$!
for ((i = 0; i < 1800; i++)); do
  grep -q '^Ctrl-C stops everything' "$out" && break
  kill -0 "$demo" 2>/dev/null || { cat "$out" >&2; fail "it ended before waiting for Ctrl-C"; }
  sleep 0.1
done
grep -q '^Ctrl-C stops everything' "$out" || fail "not ready after 180 s"
kill -INT "$demo"
status=0
timeout 60 tail --pid="$demo" -f /dev/null || fail "still running 60 s after Ctrl-C"
wait "$demo" || status=$?
demo=
((status == 130)) || { cat "$out" >&2; fail "exit status $status after Ctrl-C, not 130"; }
check_run
log "second run: $((SECONDS - start)) s"
log "scale-demo checks passed"

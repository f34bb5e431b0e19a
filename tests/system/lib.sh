# shellcheck shell=bash
# Shared parts of the tests/system/*.sh checks: the checkout, the test
# database that scripts/test prepared (TARVELIN_TEST_* variables), and
# tarvelin started on a free port. Source it after `set -euo pipefail`; it
# changes to the checkout's root and installs an EXIT trap that undoes, in
# reverse order, what at_exit was given.

cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." || exit 1
# shellcheck source=scripts/lib/common.sh
source scripts/lib/common.sh

for var in TARVELIN_TEST_DB_HOST TARVELIN_TEST_DB_PORT TARVELIN_TEST_DB_NAME \
  TARVELIN_TEST_DB_USER TARVELIN_TEST_DB_PASS TARVELIN_TEST_FIXTURE_USER \
  TARVELIN_TEST_FIXTURE_PASS; do
  [[ -n ${!var:-} ]] || die "$var is not set (scripts/test sets it)"
done
# The service's own settings must come from here, not from the caller.
unset APP_PORT DB_HOST DB_PORT DB_NAME DB_USER DB_PASS DB_CHARSET DB_PARSE_TIME DB_LOC \
  AUTH_JWT_KEY_FILE AUTH_PARTNER_CLAIM AUTH_AUDIENCE AUTH_ISSUER

# Debian's python3: the python3-* packages install their modules for it
# alone, not for another python3 that may come first in PATH.
# shellcheck disable=SC2034  # used by the scripts that source this file
py=/usr/bin/python3

system_tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarvelin-system.XXXXXX")
_exit_cmds=("rm -rf -- '$system_tmp'")

# at_exit COMMAND: run COMMAND (a shell text) when the script ends, before
# what was registered earlier.
at_exit() { _exit_cmds=("$1" "${_exit_cmds[@]}"); }

_system_exit() {
  local status=$? cmd
  trap - EXIT
  for cmd in "${_exit_cmds[@]}"; do eval "$cmd" || true; done
  exit "$status"
}
trap _system_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# stop_pid PID: TERM, then KILL if it is still there after five seconds.
stop_pid() {
  local i
  kill -TERM "$1" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# fixture_sql [CLIENT_ARGS...]: the SQL on standard input (or -e) in the
# test database, as the fixture login, which may change it.
fixture_sql() {
  mariadb --no-defaults --host="$TARVELIN_TEST_DB_HOST" --port="$TARVELIN_TEST_DB_PORT" \
    --user="$TARVELIN_TEST_FIXTURE_USER" --password="$TARVELIN_TEST_FIXTURE_PASS" \
    --default-character-set=utf8mb4 "$TARVELIN_TEST_DB_NAME" "$@"
}

# load_demo_data: the demo cases of scripts/demo, in the test database.
load_demo_data() {
  fixture_sql --batch <sql/demo_data.sql || die "loading sql/demo_data.sql failed"
}

# wait_http URL PID: wait until URL answers 200; fails when process PID
# ends first or after 20 s.
wait_http() {
  local i
  for ((i = 0; i < 200; i++)); do
    curl -fs -o /dev/null --max-time 2 "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  log "$1 did not answer"
  return 1
}

# make_rsa_key NAME: an RSA key pair made by openssl in the scratch
# directory, NAME.pem (private) and NAME.pub.
make_rsa_key() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$system_tmp/$1.pem" \
    2>/dev/null || die "openssl could not make an RSA key"
  openssl pkey -in "$system_tmp/$1.pem" -pubout -out "$system_tmp/$1.pub" ||
    die "openssl could not write the public key"
}

# rs256_token KEY PAYLOAD: a JWT signed by openssl with the private key
# KEY (a path), its payload the JSON text PAYLOAD.
rs256_token() {
  local b64url='openssl base64 -A | tr "+/" "-_" | tr -d "="' head body sig
  head=$(printf '%s' '{"alg":"RS256","typ":"JWT"}' | eval "$b64url")
  body=$(printf '%s' "$2" | eval "$b64url")
  sig=$(printf '%s.%s' "$head" "$body" | openssl dgst -sha256 -sign "$1" -binary | eval "$b64url")
  printf '%s.%s.%s\n' "$head" "$body" "$sig"
}

# start_service: tarvelin (TARVELIN_BIN, else build/tarvelin) on the test
# database and a free port, stopped at exit; sets service_url and
# service_log. It runs in an empty directory, so no .env of the checkout
# fills in settings; a caller may give AUTH_* settings in its environment.
start_service() {
  local bin=${TARVELIN_BIN:-build/tarvelin} port pid
  [[ $bin == /* ]] || bin="$PWD/$bin"
  [[ -x $bin ]] || die "$bin not found; build it first (scripts/test does)"
  port=$(free_port)
  mkdir -p "$system_tmp/service"
  service_log="$system_tmp/service.log"
  (cd "$system_tmp/service" && APP_PORT=$port DB_HOST=$TARVELIN_TEST_DB_HOST \
    DB_PORT=$TARVELIN_TEST_DB_PORT DB_NAME=$TARVELIN_TEST_DB_NAME \
    DB_USER=$TARVELIN_TEST_DB_USER DB_PASS=$TARVELIN_TEST_DB_PASS \
    exec "$bin") >"$service_log" 2>&1 &
  pid=$!
  at_exit "stop_pid $pid"
  service_url="http://127.0.0.1:$port"
  wait_http "$service_url/health" "$pid" || {
    tail -n 20 "$service_log" >&2
    die "tarvelin did not start"
  }
}

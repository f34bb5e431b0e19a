# Shared shell functions for the tarvelin scripts: package set-up, the CMake
# build, and a private MariaDB server that lives in one data directory and
# listens on loopback only. Source this file; it defines functions and sets
# no shell options of its own (the caller's `set -euo pipefail` applies).
#
# The private server never reads /etc/mysql (every client and server call
# starts with --no-defaults), never touches the system server on 3306, and
# needs no systemd: it is a plain background process owned by the caller.

# Debian packages the project needs to build, test and run its demo.
TARVELIN_PACKAGES=(
  build-essential   # g++ 12, make
  cmake
  pkg-config
  libboost1.81-dev  # Asio and Beast (header-only)
  libmariadb-dev    # MariaDB Connector/C, the MySQL client library
  libjwt-gnutls-dev # libjwt, GnuTLS build: bearer-token signatures (docs/operations.md)
  libgnutls28-dev   # the verification key's kind and curve, read at start-up
  libjansson-dev    # token claims as 64-bit integers
  libssl-dev        # OpenSSL: DB_TLS's host name check, the tests' token signatures
  openssl           # the tests' CA, certificates and token keys
  googletest
  libgtest-dev
  mariadb-server    # the private database server of the demo and the tests
  mariadb-client    # mariadb, mariadb-admin
  tzdata            # IANA zone names, checked when the pool opens
  clang-format      # clang-format 14, held to by scripts/check-style
  python3           # the checkers of scripts/check-style
)

# The libFuzzer toolchain, installed by scripts/fuzz only: the service itself
# builds with g++, and the demo needs no clang.
TARVELIN_FUZZ_PACKAGES=(
  clang-16
  libfuzzer-16-dev
  libclang-rt-16-dev  # libFuzzer, ASan and UBSan runtimes; clang-16 only recommends it
)

# The load generator and helpers of scripts/soak only.
TARVELIN_SOAK_PACKAGES=(
  wrk
  curl
  mariadb-client  # mariadb, for the server-side connection count
)

# Seconds to wait for the server to answer after start, and to exit after
# a shutdown request.
: "${TARVELIN_DB_START_WAIT:=90}"
: "${TARVELIN_DB_STOP_WAIT:=60}"

log() { printf '[tarvelin] %s\n' "$*" >&2; }
die() { printf '[tarvelin] error: %s\n' "$*" >&2; exit 1; }

# repo_root: the checkout that holds this file.
repo_root() { (cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd); }

# ensure_packages: install whichever of TARVELIN_PACKAGES is missing. The
# package lists are refreshed only when something has to be installed.
ensure_packages() {
  local missing=() pkg status
  for pkg in "${TARVELIN_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0

  log "installing missing packages: ${missing[*]}"
  local sudo=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null 2>&1 ||
      die "packages missing (${missing[*]}) and not root; install them or run with sudo"
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
    die "apt-get update failed"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends "${missing[@]}" || die "apt-get install failed: ${missing[*]}"
}

# cmake_build BUILD_DIR [CMAKE_ARGS...] [-- BUILD_ARGS...]: configure the
# checkout in the current directory into BUILD_DIR and build it with two jobs.
cmake_build() {
  local dir=$1
  shift
  local configure=() build=()
  while (($#)); do
    if [[ $1 == -- ]]; then
      shift
      build=("$@")
      break
    fi
    configure+=("$1")
    shift
  done
  cmake -S . -B "$dir" "${configure[@]}" || die "cmake configure of $dir failed"
  cmake --build "$dir" -j2 "${build[@]}" || die "build in $dir failed"
}

# build_release TARGET...: the given targets of the Release build in build/.
build_release() {
  local targets=() target
  for target in "$@"; do targets+=(--target "$target"); done
  cmake_build build -DCMAKE_BUILD_TYPE=Release -- "${targets[@]}"
}

# free_port: print a loopback TCP port that no socket of this machine uses.
# Ports come from below the kernel's ephemeral range, so outgoing
# connections do not take them between the pick and the bind.
free_port() {
  local i port hex
  for ((i = 0; i < 200; i++)); do
    port=$((20000 + RANDOM % 12000))
    printf -v hex ':%04X ' "$port"
    # Column 2 of /proc/net/tcp* is local address:port in hex, any state.
    if awk -v p="$hex" 'NR > 1 && index($2 " ", p) { found = 1 } END { exit !found }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      continue
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      continue
    fi
    printf '%s\n' "$port"
    return 0
  done
  die "no free loopback port found"
}

# db_socket DATADIR: the server's Unix socket. It lives in the data
# directory unless that path is too long for a socket address (108 bytes),
# in which case a short name under /tmp derived from the directory is used.
db_socket() {
  local datadir sock
  datadir=$(_db_abs "$1")
  sock="$datadir/mysqld.sock"
  if ((${#sock} > 100)); then
    sock="/tmp/tarvelin-$(printf '%s' "$datadir" | cksum | cut -d' ' -f1).sock"
  fi
  printf '%s\n' "$sock"
}

_db_abs() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}

# db_pid DATADIR: print the pid of the running server of DATADIR, or fail.
# The pid file alone is not trusted: the process must be a MariaDB server.
db_pid() {
  local pidfile pid
  pidfile="$(_db_abs "$1")/mysqld.pid"
  [[ -s $pidfile ]] || return 1
  pid=$(tr -dc '0-9' <"$pidfile")
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -Eq '(mariadbd|mysqld)' || return 1
  printf '%s\n' "$pid"
}

# db_admin DATADIR ARGS...: mariadb-admin as root over the socket.
db_admin() {
  local sock
  sock=$(db_socket "$1")
  shift
  mariadb-admin --no-defaults --socket="$sock" --user=root --connect-timeout=5 "$@"
}

# db_sql DATADIR [CLIENT_ARGS...]: run the SQL on standard input (or -e) as
# root over the socket, in utf8mb4.
db_sql() {
  local sock
  sock=$(db_socket "$1")
  shift
  mariadb --no-defaults --socket="$sock" --user=root --default-character-set=utf8mb4 \
    --connect-timeout=10 "$@"
}

# db_init DATADIR: create the server's system tables in DATADIR once. An
# initialised directory (one with the marker file) is reused as it is. The
# files are made in a sibling directory first, so an interrupted run never
# leaves a half-made data directory behind.
db_init() {
  local datadir tmp
  datadir=$(_db_abs "$1")
  [[ -f $datadir/.tarvelin-db ]] && return 0
  if [[ -e $datadir ]] && [[ -n $(ls -A -- "$datadir" 2>/dev/null) ]]; then
    die "$datadir exists but holds no initialised database; remove it and try again"
  fi
  command -v mariadb-install-db >/dev/null 2>&1 || die "mariadb-install-db not found (package mariadb-server)"

  tmp="$datadir.init.$$"
  rm -rf -- "$tmp"
  mkdir -p -- "$tmp"
  log "initialising database directory $datadir"
  local out args=(--no-defaults --auth-root-authentication-method=normal
    --datadir="$tmp" --skip-test-db --skip-name-resolve)
  if ((EUID == 0)); then args+=(--user=root); fi
  if ! out=$(mariadb-install-db "${args[@]}" 2>&1); then
    printf '%s\n' "$out" | tail -n 30 >&2
    rm -rf -- "$tmp"
    die "mariadb-install-db failed for $datadir"
  fi
  touch -- "$tmp/.tarvelin-db"
  if [[ -d $datadir ]]; then
    rmdir -- "$datadir"
  fi
  mv -- "$tmp" "$datadir"
}

# db_start DATADIR PORT [MARIADBD_OPTION...]: start the server of DATADIR on
# 127.0.0.1:PORT in the background and wait until it answers. If it already
# runs on that port, nothing is done. Extra options come last, so they can
# override the defaults below (scripts/scale-demo adds binary logs).
db_start() {
  local datadir port sock pid logfile extra=("${@:3}")
  datadir=$(_db_abs "$1")
  port=$2
  if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
    die "not a TCP port: '$port'"
  fi
  [[ -f $datadir/.tarvelin-db ]] || die "$datadir is not an initialised database directory (db_init first)"
  sock=$(db_socket "$datadir")
  logfile="$datadir/mysqld.log"

  if pid=$(db_pid "$datadir"); then
    local running
    running=$(db_sql "$datadir" -N -B -e 'SELECT @@port' 2>/dev/null || true)
    [[ $running == "$port" ]] && return 0
    die "a server for $datadir already runs (pid $pid, port ${running:-unknown}); stop it first"
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    die "port $port on 127.0.0.1 is already in use; pick another one"
  fi
  command -v mariadbd >/dev/null 2>&1 || die "mariadbd not found (package mariadb-server)"
  rm -f -- "$datadir/mysqld.pid"

  local args=(
    --no-defaults
    --datadir="$datadir"
    --port="$port"
    --bind-address=127.0.0.1
    --socket="$sock"
    --pid-file="$datadir/mysqld.pid"
    --log-error="$logfile"
    --skip-name-resolve
    --character-set-server=utf8mb4
    --collation-server=utf8mb4_general_ci
    --max-connections=500
    --performance-schema=OFF
    # Small and fast: the data is scratch, durability does not matter.
    --innodb-buffer-pool-size=256M
    --innodb-log-file-size=64M
    --innodb-flush-log-at-trx-commit=0
    --innodb-doublewrite=0
    --innodb-buffer-pool-dump-at-shutdown=OFF
    --innodb-buffer-pool-load-at-startup=OFF
  )
  if ((EUID == 0)); then args+=(--user=root); fi
  args+=("${extra[@]}")

  log "starting private MariaDB on 127.0.0.1:$port (data in $datadir)"
  # Own session, no terminal, and only fds 0-2 (all redirected): Ctrl-C in
  # the caller's terminal does not reach the server, and a caller that reads
  # our output through a pipe is not held open by the server.
  (
    local fd
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      ((fd > 2)) && eval "exec $fd>&-" 2>/dev/null
    done
    exec setsid mariadbd "${args[@]}" </dev/null >>"$logfile" 2>&1
  ) &
  local launcher=$!

  local waited=0
  while :; do
    if db_admin "$datadir" --silent ping >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$launcher" 2>/dev/null; then
      wait "$launcher" 2>/dev/null || true
      _db_log_tail "$logfile"
      die "MariaDB exited during start-up (port $port)"
    fi
    if ((waited >= TARVELIN_DB_START_WAIT * 4)); then
      _db_log_tail "$logfile"
      kill -TERM "$launcher" 2>/dev/null || true
      die "MariaDB did not answer within ${TARVELIN_DB_START_WAIT}s (port $port)"
    fi
    sleep 0.25
    waited=$((waited + 1))
  done
}

_db_log_tail() {
  if [[ -f $1 ]]; then
    printf '%s\n' "---- last lines of $1 ----" >&2
    tail -n 30 -- "$1" >&2
    printf '%s\n' "----" >&2
  fi
}

# db_stop DATADIR: shut the server of DATADIR down and wait until it has
# exited. A clean shutdown over the socket is tried first; a server that does
# not go in time is terminated, then killed. Doing nothing is fine when no
# server runs.
db_stop() {
  local datadir pid i
  datadir=$(_db_abs "$1")
  pid=$(db_pid "$datadir") || return 0
  log "stopping private MariaDB (pid $pid)"
  timeout "$TARVELIN_DB_STOP_WAIT" mariadb-admin --no-defaults --socket="$(db_socket "$datadir")" \
    --user=root --connect-timeout=5 shutdown >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < TARVELIN_DB_STOP_WAIT * 4; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  log "MariaDB (pid $pid) did not stop in ${TARVELIN_DB_STOP_WAIT}s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 40; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  die "could not stop MariaDB (pid $pid)"
}

# sql_string TEXT: TEXT as a quoted SQL string literal.
sql_string() {
  local s=${1//\\/\\\\}
  s=${s//\'/\'\'}
  printf "'%s'" "$s"
}

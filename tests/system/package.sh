#!/usr/bin/env bash
# The Debian package, built by cpack as an operator builds it (a Release
# build without the tests): lintian finds nothing to fault, the binary is
# hardened, the systemd unit is valid and sandboxed, the settings file lists
# every documented setting with its default, `cmake --install` never
# replaces an edited settings file, a purge leaves no link to the unit
# behind, the installed documents' links resolve, and the binary serves the
# test database and stops cleanly on SIGTERM.
#
# Needs the TARVELIN_TEST_* variables of scripts/test. TARVELIN_PACKAGE_DIR
# (default build-pkg/) is the build directory it configures and builds.
# Runs as root or not: dpkg works on a root in a temporary directory.
set -euo pipefail

cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/../.."
# shellcheck source=scripts/lib/common.sh
source scripts/lib/common.sh

# dpkg-dev: dpkg-shlibdeps, which cpack uses for the library dependencies.
TARVELIN_PACKAGES+=(lintian systemd dpkg-dev curl)
ensure_packages

: "${TARVELIN_TEST_DB_HOST:?} ${TARVELIN_TEST_DB_PORT:?} ${TARVELIN_TEST_DB_NAME:?}"
: "${TARVELIN_TEST_DB_USER:?} ${TARVELIN_TEST_FIXTURE_USER:?}"
build_dir=${TARVELIN_PACKAGE_DIR:-build-pkg}
[[ $build_dir == /* ]] || build_dir=$PWD/$build_dir
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
log "Release build without the tests in $build_dir"
cmake_build "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTARVELIN_TESTS=OFF "${launcher[@]}"

fail() { printf '[tarvelin] package: FAILED: %s\n' "$*" >&2; exit 1; }
# shellcheck source=tests/system/package_checks.sh
source tests/system/package_checks.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvelin-package.XXXXXX")
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

# --- The package file -------------------------------------------------------
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "project version '$version' is not X.Y.Z"
log "building the package from $build_dir"
cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$work/out/tarvelin_${version}_amd64.deb
[[ -f $deb ]] || fail "no $deb: $(ls "$work/out")"

# Every tag fails, down to the pedantic ones and the hardening hints
# (hardening-no-bindnow, hardening-no-fortify-functions are info tags); the
# package's own override file silences those it gives reasons for.
log "lintian"
lintian --pedantic --info --fail-on error,warning,info,pedantic "$deb" || fail "lintian"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libmariadb3 libstdc++6 tzdata; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] ||
    fail "Depends lacks $dep: $depends"
done
dpkg-deb -e "$deb" "$work/control"
[[ $(cat "$work/control/conffiles") == $'/etc/tarvelin/env\n/etc/tarvelin/env.example' ]] ||
  fail "conffiles: $(cat "$work/control/conffiles")"

root=$work/root
dpkg -x "$deb" "$root"
doc=$root/usr/share/doc/tarvelin
[[ $(stat -c %a "$root/etc/tarvelin/env") == 600 ]] || fail "/etc/tarvelin/env is not 0600"
zcat "$doc/changelog.gz" | head -n 1 | grep -q "^tarvelin ($version) " ||
  fail "the changelog's first entry is not version $version"
for file in README.md operations.md openapi.yaml schema.sql; do
  [[ -s $doc/$file ]] || fail "$file missing from $doc"
done
[[ $(stat -c %a "$root/etc/tarvelin/env.example") == 644 ]] || fail "env.example is not 0644"
cmp -s "$root/etc/tarvelin/env" "$root/etc/tarvelin/env.example" ||
  fail "/etc/tarvelin/env is not the example"
check_doc_links "$doc"
check_hardening "$root/usr/bin/tarvelin"
check_settings_kept "$build_dir"
check_purge "$deb"

# --- The settings file ------------------------------------------------------
# Every setting of the README's tables appears once, with the README's
# default where it gives one, and nothing else does.
env_file=$root/etc/tarvelin/env
readme_names=()
# shellcheck disable=SC2016 # the backquotes are the README's
while IFS=$'\t' read -r name default; do
  readme_names+=("$name")
  lines=$(grep -cE "^#?$name=" "$env_file" || true)
  ((lines == 1)) || fail "env: $name appears $lines times"
  if [[ $default =~ ^\`(.*)\`$ ]]; then
    grep -qxE "#?$name=${BASH_REMATCH[1]}" "$env_file" ||
      fail "env: $name lacks its default ${BASH_REMATCH[1]}"
  fi
done < <(sed -nE 's/^\| `([A-Z_]+)` \| ([^|]*[^ |]) *\|.*/\1\t\2/p' "$doc/README.md")
((${#readme_names[@]} >= 17)) || fail "only ${#readme_names[@]} settings found in README.md"
while read -r name; do
  [[ " ${readme_names[*]} " == *" $name "* ]] || fail "env: $name is not in README.md"
done < <(sed -nE 's/^#?([A-Z_]+)=.*/\1/p' "$env_file")

# --- The systemd unit -------------------------------------------------------
unit=$root/lib/systemd/system/tarvelin.service
[[ -f $unit ]] || fail "no unit in /lib/systemd/system"
# verify looks for ExecStart's binary on this machine: point it into the
# unpacked package, so the check is that the package ships what the unit runs.
mkdir "$work/unit"
sed "s#^ExecStart=/#ExecStart=$root/#" "$unit" >"$work/unit/tarvelin.service"
log "systemd-analyze verify"
out=$(systemd-analyze verify "$work/unit/tarvelin.service" 2>&1) || fail "verify: $out"
# Unknown keys and bad values are only warnings to verify: any output fails.
[[ -z $out ]] || fail "verify: $out"
# Exposure 0-100 (shown as 0.0-10.0); 20 is well inside "OK".
out=$(systemd-analyze security --offline=true --threshold=20 "$work/unit/tarvelin.service" 2>&1) ||
  fail "sandbox exposure above 2.0: $(printf '%s\n' "$out" | tail -n 1)"
log "$(printf '%s\n' "$out" | tail -n 1)"
# The stop timeout must leave the shutdown grace time room to run out.
stop=$(sed -nE 's/^TimeoutStopSec=([0-9]+)s$/\1/p' "$unit")
grace=$(sed -nE 's/^#?SHUTDOWN_TIMEOUT=([0-9]+)s$/\1/p' "$env_file")
if [[ -z $stop || -z $grace ]] || ((stop <= grace)); then
  fail "TimeoutStopSec (${stop:-?}s) must exceed SHUTDOWN_TIMEOUT (${grace:-?}s)"
fi

# --- The installed binary ---------------------------------------------------
# Run as systemd would: the settings file's defaults made active (ADMIN_ADDR
# shows an example, not a default), the test database's settings on top,
# nothing else from this shell, and an empty working directory.
settings=()
while IFS= read -r line; do settings+=("$line"); done < <(
  sed -nE 's/^#?([A-Z_]+=.+)$/\1/p' "$env_file" | grep -v '^ADMIN_ADDR=')
port=$(free_port)
mkdir "$work/cwd"
case_no="PKG-$RANDOM$RANDOM"
MYSQL_PWD=${TARVELIN_TEST_FIXTURE_PASS:-} mariadb --no-defaults -h "$TARVELIN_TEST_DB_HOST" \
  -P "$TARVELIN_TEST_DB_PORT" -u "$TARVELIN_TEST_FIXTURE_USER" "$TARVELIN_TEST_DB_NAME" \
  -e "DELETE FROM service_cases WHERE partner_company_id = 77;
      INSERT INTO service_cases (case_no, reported_at, status, customer_phone, partner_company_id)
      VALUES ('$case_no', '2025-03-04 05:06:07', 'completed', '0800000000', 77)" ||
  fail "cannot add a case through the fixture login"

log "starting the installed binary on 127.0.0.1:$port"
(cd "$work/cwd" && exec env -i PATH=/usr/bin:/bin "${settings[@]}" APP_PORT="$port" \
  DB_HOST="$TARVELIN_TEST_DB_HOST" DB_PORT="$TARVELIN_TEST_DB_PORT" \
  DB_NAME="$TARVELIN_TEST_DB_NAME" DB_USER="$TARVELIN_TEST_DB_USER" \
  DB_PASS="${TARVELIN_TEST_DB_PASS:-}" "$root/usr/bin/tarvelin") 2>"$work/service.log" &
pid=$!

get() { curl -s -o "$work/body" -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port$1" || true; }
code=
for ((i = 0; i < 50; i++)); do
  kill -0 "$pid" 2>/dev/null || { cat "$work/service.log" >&2; fail "the service exited at start"; }
  code=$(get /health)
  [[ $code == 200 ]] && break
  sleep 0.2
done
[[ $code == 200 ]] || fail "/health answered '$code'"
grep -q '"ok":true' "$work/body" || fail "/health: $(cat "$work/body")"

code=$(get "/api/reports/cases/list?partner_company_id=77")
[[ $code == 200 ]] || fail "list answered $code: $(cat "$work/body")"
for want in '"ok":true' "\"case_no\":\"$case_no\"" '"total":1'; do
  grep -qF -- "$want" "$work/body" || fail "list lacks $want: $(cat "$work/body")"
done

# Idle, it has nothing to wait for: it must be gone well within the grace
# time, and with status 0.
log "SIGTERM"
kill -TERM "$pid"
for ((i = 0; i < 50; i++)); do
  state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null || true)
  [[ -z $state || $state == Z ]] && break
  sleep 0.1
done
[[ -z $state || $state == Z ]] || fail "still running 5 s after SIGTERM"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || { cat "$work/service.log" >&2; fail "exit status $status after SIGTERM"; }
log "package checks passed"

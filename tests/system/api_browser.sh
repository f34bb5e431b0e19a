#!/usr/bin/env bash
# One list call through the Swagger UI page of scripts/docs in headless
# Chromium (api_browser.py), from the page's origin to the service's. The
# service sits behind a logging proxy, which shows the browser's CORS
# preflight arriving; the page must show the service's answer. Then a
# plain page of another origin calls a service that checks bearer tokens,
# with a token openssl signed (token_browser.py). Last, scripts/docs must
# stop its page server when told to.
set -euo pipefail
# shellcheck source=tests/system/lib.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=scripts/lib/docs-site.sh
source scripts/lib/docs-site.sh

docs_packages
TARVELIN_PACKAGES+=(chromium python3-websocket)
ensure_packages

load_demo_data
start_service

proxy_port=$(free_port)
"$py" tests/system/logging_proxy.py "$proxy_port" "${service_url##*:}" "$system_tmp/proxy.log" &
proxy_pid=$!
at_exit "stop_pid $proxy_pid"
wait_http "http://127.0.0.1:$proxy_port/health" "$proxy_pid" || die "the proxy did not start"

# Picked once the proxy listens, so that it cannot get the same port.
docs_port=$(free_port)
DOCS_PORT=$docs_port DOCS_API_URL="http://127.0.0.1:$proxy_port" scripts/docs \
  >"$system_tmp/docs.log" 2>&1 &
docs_pid=$!
at_exit "stop_pid $docs_pid"
docs_url="http://127.0.0.1:$docs_port/"
wait_http "$docs_url" "$docs_pid" || {
  cat "$system_tmp/docs.log" >&2
  die "scripts/docs did not serve its page"
}

"$py" tests/system/api_browser.py "$docs_url" "$service_url" "$system_tmp/proxy.log"

make_rsa_key issuer
token=$(rs256_token "$system_tmp/issuer.pem" \
  "{\"exp\":$(($(date +%s) + 600)),\"partner_company_ids\":[3]}")
AUTH_JWT_KEY_FILE=$system_tmp/issuer.pub start_service
mkdir -p "$system_tmp/page"
printf '<!doctype html><title>partner portal</title>\n' >"$system_tmp/page/index.html"
page_port=$(free_port)
"$py" -m http.server --bind 127.0.0.1 --directory "$system_tmp/page" "$page_port" \
  >"$system_tmp/page.log" 2>&1 &
page_pid=$!
at_exit "stop_pid $page_pid"
wait_http "http://127.0.0.1:$page_port/" "$page_pid" || die "the page server did not start"
"$py" tests/system/token_browser.py "http://127.0.0.1:$page_port/" "$service_url" "$token"

stop_pid "$docs_pid"
if curl -fs -o /dev/null --max-time 2 "$docs_url"; then
  die "scripts/docs left its page server running after TERM"
fi

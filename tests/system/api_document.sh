#!/usr/bin/env bash
# Holds docs/openapi.yaml to a running tarvelin with a JSON Schema validator
# (api_document.py): the document's own structure, then live answers of
# every route on the demo data, refused queries, failures and preflights,
# then the 401 and 403 of a second service that checks bearer tokens, and
# last the answers of a database that has lost service_cases.
set -euo pipefail
# shellcheck source=tests/system/lib.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"

TARVELIN_PACKAGES+=(python3 python3-jsonschema python3-yaml curl)
ensure_packages

load_demo_data
start_service
check() { "$py" tests/system/api_document.py "$1" docs/openapi.yaml "$service_url"; }
check live

# Tokens signed by openssl as an issuer would, for a service that checks
# them with the issuer's public key.
open_url=$service_url
make_rsa_key issuer
make_rsa_key stranger
now=$(date +%s)
TOKEN_PARTNER_1=$(rs256_token "$system_tmp/issuer.pem" "{\"exp\":$((now + 600)),\"partner_company_ids\":[1]}")
TOKEN_EXPIRED=$(rs256_token "$system_tmp/issuer.pem" "{\"exp\":$((now - 600)),\"partner_company_ids\":[1]}")
TOKEN_STRANGER=$(rs256_token "$system_tmp/stranger.pem" "{\"exp\":$((now + 600)),\"partner_company_ids\":[1]}")
export TOKEN_PARTNER_1 TOKEN_EXPIRED TOKEN_STRANGER
AUTH_JWT_KEY_FILE=$system_tmp/issuer.pub start_service
check tokens
service_url=$open_url

# The fixture login hides the table from the running service, and puts it
# back however this script ends.
fixture_sql -e 'RENAME TABLE service_cases TO service_cases_gone' ||
  die "could not rename service_cases"
at_exit "fixture_sql -e 'RENAME TABLE service_cases_gone TO service_cases'"
check database-gone

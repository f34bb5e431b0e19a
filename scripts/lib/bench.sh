# The pieces of scripts/bench: the demo's settings and statement plan, the
# C client's build, nginx with the service's /health answer, one
# measurement by wrk or by the C client, the general-log comparison of
# statements, and the CSV files that scripts/bench-page reads. Source after
# common.sh; the functions share scripts/bench's variables (base, tmp,
# ceiling, seconds, warmup, conns, pool) and set the ones named at each.

# The service counts a list apart from its page once it has seen that count
# at this many cases or more (CaseReportRepository::kCountApartFrom).
bench_count_apart_from=3000

# build_sql_ceiling OUT: compile bench/sql_ceiling/*.c into OUT when a
# source is newer, warnings as errors.
build_sql_ceiling() {
  local out=$1 src=bench/sql_ceiling cflags libs
  if [[ -x $out && -z $(find "$src" -type f -newer "$out") ]]; then return 0; fi
  command -v mariadb_config >/dev/null 2>&1 || die "mariadb_config not found (package libmariadb-dev)"
  read -ra cflags <<<"$(mariadb_config --cflags)"
  read -ra libs <<<"$(mariadb_config --libs)"
  mkdir -p -- "$(dirname -- "$out")"
  log "building $out"
  cc -O2 -std=c11 -D_GNU_SOURCE -Wall -Wextra -Werror "${cflags[@]}" "$src"/*.c "${libs[@]}" \
    -lpthread -o "$out" || die "building $out failed"
}

# demo_settings: the database that scripts/demo set up and wrote into .env.
# Sets demo_db (its data directory) and server_args (the C client's login).
demo_settings() {
  [[ -f .env ]] || die "no .env here: start scripts/demo first"
  local name value db_port=3306 db_name= db_user= db_pass=
  while IFS='=' read -r name value; do
    case $name in
      DB_PORT) db_port=$value ;;
      DB_NAME) db_name=$value ;;
      DB_USER) db_user=$value ;;
      DB_PASS) db_pass=$value ;;
    esac
  done < <(grep -E '^DB_(PORT|NAME|USER|PASS)=' .env)
  demo_db=$PWD/.demo-db
  db_pid "$demo_db" >/dev/null || die "the demo database in $demo_db is not running: start scripts/demo"
  server_args=(--host 127.0.0.1 --port "$db_port" --user "$db_user" --password "$db_pass"
    --database "$db_name")
  demo_db_name=$db_name
}

# root_sql SQL: one statement as root on the demo database, tab-separated
# rows without a header.
root_sql() { db_sql "$demo_db" -N -B "$demo_db_name" -e "$1"; }

# table_plan: how the service words its statements for service_cases as it
# is now (src/reports/table_shape.cpp asks the same). Sets plan_args.
table_plan() {
  local shape hint unique
  shape=$(root_sql "SELECT LOWER(DATA_TYPE), IFNULL(DATETIME_PRECISION, -1)
    FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()
    AND TABLE_NAME = 'service_cases' AND COLUMN_NAME = 'reported_at'")
  plan_args=()
  if [[ $shape != $'datetime\t0' ]]; then
    log "statement plan: literal forms (reported_at is not a plain DATETIME)"
    return 0
  fi
  plan_args=(--indexed)
  hint=$(root_sql "SELECT GROUP_CONCAT(CONCAT(CHAR(96), REPLACE(INDEX_NAME, CHAR(96),
      REPEAT(CHAR(96), 2)), CHAR(96)) ORDER BY INDEX_NAME SEPARATOR ', ')
    FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()
    AND TABLE_NAME = 'service_cases' AND SEQ_IN_INDEX = 1
    AND COLUMN_NAME = 'partner_company_id' AND IGNORED = 'NO'")
  [[ $hint == NULL ]] || plan_args+=(--hint " FORCE INDEX ($hint)")
  unique=$(root_sql "SELECT COUNT(*) FROM (SELECT INDEX_NAME FROM information_schema.STATISTICS
    WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'service_cases' GROUP BY INDEX_NAME
    HAVING COUNT(*) = 1 AND MAX(NON_UNIQUE) = 0 AND MAX(COLUMN_NAME) = 'case_id'
    AND MAX(NULLABLE) = '') AS i")
  ((unique == 0)) || plan_args+=(--ids-first)
  log "statement plan: indexed forms${hint:+, hint on $hint}"
}

# url_encode TEXT: TEXT percent-encoded byte by byte.
url_encode() {
  local LC_ALL=C text=$1 out= c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c" && out+=$c ;;
    esac
  done
  printf '%s' "$out"
}

# scenario_request REQUEST: "/path", or "list|summary key=value..." with the
# routes' query parameters (values without blanks). Sets url and
# filter_args (the C client's filter and, for a list the service counts
# apart, --count-apart).
scenario_request() {
  local route rest pair key value query= total
  read -r route rest <<<"$1"
  filter_args=()
  if [[ $route == /* ]]; then
    url=$base$route
    return 0
  fi
  [[ $route == summary ]] && filter_args+=(--summary)
  for pair in $rest; do
    key=${pair%%=*}
    value=${pair#*=}
    query+="${query:+&}$key=$(url_encode "$value")"
    case $key in
      partner_company_id) filter_args+=(--partner "$value") ;;
      keyword | status | page | limit) filter_args+=("--$key" "$value") ;;
      case_service_code) filter_args+=(--code "$value") ;;
      date_from) filter_args+=(--from "$value") ;;
      date_to) filter_args+=(--to "$value") ;;
      *) die "unknown query parameter in scenario: $key" ;;
    esac
  done
  url="$base/api/reports/cases/$route?$query"
  if [[ $route == list && " ${plan_args[*]} " == *" --hint "* ]]; then
    total=$(curl -sf "$url" | grep -o '"total":[0-9]*' | cut -d: -f2) || die "GET $url failed"
    ((total < bench_count_apart_from)) || filter_args+=(--count-apart)
  fi
}

# same_statements: true when the C client executes, for the current
# scenario, the statements that the service executed for the same request,
# as the demo server's general log has them. The log shows the values of
# most executions, compared then too; of the service's kept statements it
# shows the text with its placeholders, compared with the client's text.
# Both lists go to $tmp/statements.service and .ceiling.
same_statements() {
  local since saved once
  since=$(root_sql "SELECT NOW(6)")
  saved=$(root_sql "SELECT @@global.general_log, @@global.log_output")
  root_sql "SET GLOBAL log_output = 'TABLE', GLOBAL general_log = ON"
  curl -sf "$url" >/dev/null || log "GET $url failed"
  once=$("$ceiling" "${server_args[@]}" "${plan_args[@]}" "${filter_args[@]}" --once) || true
  root_sql "SET GLOBAL general_log = ${saved%%$'\t'*}, GLOBAL log_output = '${saved#*$'\t'}'"
  local id=${once#connection_id=}
  id=${id%%$'\n'*}
  [[ $id =~ ^[0-9]+$ ]] || return 1
  local executed="SELECT argument FROM mysql.general_log WHERE event_time >= '$since'
    AND command_type = 'Execute' AND argument LIKE '%service_cases%'
    AND argument NOT LIKE '%information_schema%' AND thread_id"
  root_sql "$executed <> $id ORDER BY event_time" >"$tmp/statements.service"
  root_sql "$executed = $id ORDER BY event_time" >"$tmp/statements.ceiling"
  local service=() ceiling_sql=() texts=() i
  mapfile -t service <"$tmp/statements.service"
  mapfile -t ceiling_sql <"$tmp/statements.ceiling"
  # The log leaves out the blanks around a statement.
  mapfile -t texts < <(sed -n 's/^template=\(\\[nt]\| \)*//; T; s/\(\\[nt]\| \)*$//p' <<<"$once")
  ((${#service[@]} > 0 && ${#service[@]} == ${#ceiling_sql[@]})) || return 1
  for i in "${!service[@]}"; do
    [[ ${service[i]} == "${ceiling_sql[i]}" || ${service[i]} == "${texts[i]}" ]] || return 1
  done
}

# start_nginx: nginx on a free port with a config in $tmp that answers
# /health with the service's own bytes and headers (all but those nginx
# writes itself), its access log on and a worker per core. Sets nginx_url.
start_nginx() {
  local port body name value headers=
  port=$(free_port)
  curl -sf -D "$tmp/health.head" -o "$tmp/health.body" "$base/health" || die "GET /health failed"
  local type="application/json"
  while IFS=': ' read -r name value; do
    name=${name%$'\r'} value=${value%$'\r'}
    case ${name,,} in
      content-type) type=$value ;;
      date | server | connection | keep-alive | content-length | http/*) ;;
      ?*) headers+="      add_header $name \"${value//\"/\\\"}\" always;"$'\n' ;;
    esac
  done <"$tmp/health.head"
  body=$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$tmp/health.body" | sed -z 's/\n/\\n/g')
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000000;
  server_tokens off;
  server {
    listen 127.0.0.1:$port;
    location = /health {
      default_type "$type";
$headers      return 200 '$body';
    }
  }
}
CONF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
  nginx_pid=$!
  nginx_url=http://127.0.0.1:$port/health
  local i
  for ((i = 0; i < 100; i++)); do
    curl -sf -o /dev/null "$nginx_url" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 5 "$tmp/nginx/error.log" >&2 || true
  die "nginx did not answer on $nginx_url"
}

stop_nginx() {
  [[ -n ${nginx_pid:-} ]] || return 0
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}

# wrk_run URL: prints "rps p50 p90 p99 requests non2xx socket_errors"
# (latencies in ms) of one wrk run after an uncounted warm-up.
wrk_run() {
  ((warmup == 0)) || wrk -t1 -c"$conns" -d"${warmup}s" "$1" >/dev/null
  # One thread, as docs/benchmark.md's runs: wrk shares the two cores.
  wrk -t1 -c"$conns" -d"${seconds}s" --latency "$1" | awk '
    function ms(v) { return v ~ /us$/ ? v / 1000 : v ~ /ms$/ ? v + 0 : v * 1000 }
    $1 == "50%" { p50 = ms($2) } $1 == "90%" { p90 = ms($2) } $1 == "99%" { p99 = ms($2) }
    / requests in / { n = $1 } /^Requests\/sec/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    /Socket errors/ { gsub(",", ""); sock = $4 + $6 + $8 + $10 }
    END { printf "%.1f %.3f %.3f %.3f %d %d %d\n", rps, p50, p90, p99, n, bad, sock }'
}

# ceiling_run [--cached]: prints "rps p50 p99 requests errors" of the C
# client on the current scenario, its warm-up included in the run.
ceiling_run() {
  "$ceiling" "${server_args[@]}" --threads "$pool" --seconds "$seconds" --warmup "$warmup" \
    "${plan_args[@]}" "${filter_args[@]}" "$@" | awk '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      printf "%s %s %s %s %s\n", f["rps"], f["p50_ms"], f["p99_ms"], f["requests"], f["errors"] }'
}

# What scripts/bench prints and writes: one table row per scenario on
# standard output and, with --results, the rows of summary.csv and runs.csv
# in the columns of the external harness that docs/benchmark.md's figures
# come from, so that scripts/bench-page reads either. Columns this script
# has no figure for (the Node.js peer, CPU, memory) stay empty.

bench_summary_columns=(scenario description ceiling service_rps peer_rps ceiling_rps
  ceiling_cached_rps service_over_peer service_over_ceiling peer_over_ceiling cached_over_ceiling
  service_p50_ms service_p99_ms service_requests service_non2xx service_sock_errors
  service_peak_rss_mb service_server_cpu_ms_per_req service_db_cpu_ms_per_req
  service_other_cpu_pct peer_p50_ms peer_p99_ms peer_requests peer_non2xx peer_sock_errors
  peer_peak_rss_mb peer_server_cpu_ms_per_req peer_db_cpu_ms_per_req peer_other_cpu_pct
  ceiling_p50_ms ceiling_p99_ms ceiling_requests ceiling_non2xx ceiling_sock_errors
  ceiling_peak_rss_mb ceiling_server_cpu_ms_per_req ceiling_db_cpu_ms_per_req
  ceiling_other_cpu_pct)
bench_runs_columns=(repeat scenario target rps p50_ms p90_ms p99_ms mean_ms max_ms requests
  wrk_requests wrk_rps stmt_exec_per_req stmt_prep_per_req non2xx sock_errors timeouts
  peak_rss_mb server_cpu_s db_cpu_s loadgen_cpu_s server_cpu_ms_per_req db_cpu_ms_per_req
  other_cpu_pct steal_pct duration_s alive)

# start_results DIR: new summary.csv and runs.csv with their header lines.
start_results() {
  mkdir -p -- "$1" || die "cannot create $1"
  results_dir=$1
  (IFS=,; printf '%s\n' "${bench_summary_columns[*]}") >"$1/summary.csv"
  (IFS=,; printf '%s\n' "${bench_runs_columns[*]}") >"$1/runs.csv"
}

# csv_row FILE COLUMN_ARRAY ROW_ARRAY: one line of FILE, the values of the
# associative ROW_ARRAY in the order of COLUMN_ARRAY, quoted where needed.
csv_row() {
  local -n columns=$2 row=$3
  local column value line= sep=
  for column in "${columns[@]}"; do
    value=${row[$column]:-}
    [[ $value != *[,\"]* ]] || value="\"${value//\"/\"\"}\""
    line+=$sep$value
    sep=,
  done
  printf '%s\n' "$line" >>"$1"
}

# ratio A B: A / B to two places, or "–" without B.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "–" }'; }

print_table_head() {
  printf '%-18s %11s %8s | %-8s %11s %8s %6s | %11s %6s\n' scenario "service rps" "p99 ms" \
    ceiling rps "p99 ms" ratio "cached rps" ratio
}

# report_scenario NAME DESCRIPTION MARK: the table row and CSV lines of one
# scenario from the figures that measure_scenario set (s_* the service,
# c_* the ceiling, k_* the cached ceiling; k_rps empty for /health).
report_scenario() {
  local name=$1 kind=C-client target=ceiling-db
  [[ $name != health ]] || { kind=nginx; target=ceiling-http; }
  printf '%-18s %11.0f %8.1f | %-8s %11.0f %8.1f %6s | %11s %6s\n' "$name$3" "$s_rps" "$s_p99" \
    "$kind" "$c_rps" "$c_p99" "$(ratio "$s_rps" "$c_rps")" \
    "$([[ -n $k_rps ]] && printf '%.0f' "$k_rps" || printf '–')" "$(ratio "$s_rps" "$k_rps")"
  [[ -n ${results_dir:-} ]] || return 0
  local -A summary=([scenario]=$name [description]=$2 [ceiling]=$target [service_rps]=$s_rps
    [ceiling_rps]=$c_rps [ceiling_cached_rps]=$k_rps
    [service_over_ceiling]=$(ratio "$s_rps" "$c_rps") [cached_over_ceiling]=$(ratio "$k_rps" "$c_rps")
    [service_p50_ms]=$s_p50 [service_p99_ms]=$s_p99 [service_requests]=$s_n
    [service_non2xx]=$s_bad [service_sock_errors]=$s_sock [ceiling_p50_ms]=$c_p50
    [ceiling_p99_ms]=$c_p99 [ceiling_requests]=$c_n [ceiling_non2xx]=$c_bad)
  local key
  for key in "${!summary[@]}"; do [[ ${summary[$key]} != – ]] || summary[$key]=; done
  csv_row "$results_dir/summary.csv" bench_summary_columns summary
  local -A run=([repeat]=1 [scenario]=$name [target]=service [rps]=$s_rps [p50_ms]=$s_p50
    [p90_ms]=$s_p90 [p99_ms]=$s_p99 [requests]=$s_n [wrk_requests]=$s_n [wrk_rps]=$s_rps
    [non2xx]=$s_bad [sock_errors]=$s_sock [duration_s]=$seconds [alive]=True)
  csv_row "$results_dir/runs.csv" bench_runs_columns run
  run[target]=$target run[rps]=$c_rps run[p50_ms]=$c_p50 run[p90_ms]=${c_p90:-}
  run[p99_ms]=$c_p99 run[requests]=$c_n run[non2xx]=$c_bad run[sock_errors]=${c_sock:-}
  run[wrk_requests]= run[wrk_rps]=
  [[ $target != ceiling-http ]] || run[wrk_requests]=$c_n run[wrk_rps]=$c_rps
  csv_row "$results_dir/runs.csv" bench_runs_columns run
  [[ -n $k_rps ]] || return 0
  run[target]=ceiling-db-cached run[rps]=$k_rps run[p50_ms]=$k_p50 run[p99_ms]=$k_p99
  run[requests]=$k_n run[non2xx]=$k_bad
  csv_row "$results_dir/runs.csv" bench_runs_columns run
}

#!/usr/bin/env bash
# The benchmarks of `make bench`, all on loopback and bounded in time:
#   1. the micro-benchmarks (strovik_micro);
#   2. throughput: wrk posts {"type":"java","addr":LIVE} at concurrency 64
#      against the service, beside the raw-exchange ceiling doing the same
#      socket exchanges with no HTTP and no JSON in a plain epoll loop (the
#      least these exchanges cost); every service/ceiling ratio is against
#      it. The same exchanges on Asio coroutines run once more, for what the
#      event library alone costs per check, and the answered floor (the same
#      exchanges behind a plain epoll HTTP server answering the service's own
#      answer) runs every round, for the least a whole check costs over HTTP;
#   3. capacity: up to 10,000 concurrent requests for a silent host, with
#      memory per run in flight and completion times against their bound,
#      then the same burst again on the same service (its CPU without the
#      page faults of memory taken from the system for the first time), and
#      the same burst once more to the silent floor, a plain epoll loop making
#      the same socket exchanges and answering the service's own answer (the
#      least a silent check costs);
#   4. reply memory: 2,000 concurrent requests for a host whose Java server
#      answers about 4 MiB each, with the service's peak memory against its
#      reply budget and how the requests were answered;
#   5. result cache: wrk at concurrency 64 rotating over four requests the live
#      host answers, once with RESULT_CACHE_SECONDS=0 and once with 10, req/s
#      and CPU per request of each;
#   6. observation: the same rotation with the cache on (the cheapest answers,
#      where counting and logging weigh most), with METRICS=false, with the
#      metrics on, and with the metrics and ACCESS_LOG=json (to /dev/null);
#   7. scale-out: checks of a server with a favicon (so each asks the icon
#      store) to one instance on SQLite, to one on PostgreSQL directly, then
#      through HAProxy to one, two and three instances whose icon store is one
#      PostgreSQL database (a throw-away cluster started here).
# Every process started here is stopped by its pid on exit.
#
#   bash bench/run.sh BUILD_DIR
# Knobs (environment): BENCH_SECONDS (10), BENCH_ROUNDS (3: alternating service
# and ceiling rounds, medians reported), BENCH_WARMUP (2), BENCH_CONCURRENCY (64),
# BENCH_CAPACITY (10000), BENCH_BIG_REQUESTS (2000), BENCH_REPLY_BUDGET (268435456,
# the service's reply budget in the reply-memory scenario), BENCH_SCENARIOS
# ("micro throughput capacity memory cache observe scaleout": the ones to run), BENCH_MICRO_MIN_TIME (0.05), BENCH_NICE (unset; e.g. -10
# as root runs every measured process ahead of other work on a shared machine),
# BENCH_PERF (unset; a directory: perf records the service's call graphs there,
# throughput.data and capacity.data, for `perf report -i`).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
warmup=${BENCH_WARMUP:-2}
concurrency=${BENCH_CONCURRENCY:-64}
capacity=${BENCH_CAPACITY:-10000}
micro_min_time=${BENCH_MICRO_MIN_TIME:-0.05}
big_requests=${BENCH_BIG_REQUESTS:-2000}
reply_budget=${BENCH_REPLY_BUDGET:-268435456}
scenarios=" ${BENCH_SCENARIOS:-micro throughput capacity memory cache observe scaleout} "
want() { [[ "$scenarios" == *" $1 "* ]]; }
live=127.0.9.1    # Java status on 25565, Bedrock pong on udp 19132, port 80 open
silent=127.0.9.2  # accepts on 80 and 25565 and never answers; udp 19132 swallows pings
big=127.0.9.3     # as the live host, but its Java status reply is about 4 MiB
icon=127.0.9.4    # as the live host, its status with a favicon (always the same image)
# The run of a silent host: its queries and port-80 probe go out together, so
# it ends with the longest wait, the Bedrock query's 2 s deadline (the Java
# query's 1 s read deadline runs beside it).
silent_bound_ms=2000

service_bin=$build/strovik
fakes_bin=$build/bench/strovik_bench_fakes
ceiling_bin=$build/bench/strovik_bench_ceiling
capacity_bin=$build/bench/strovik_bench_capacity
floor_bin=$build/bench/strovik_bench_floor
micro_bin=$build/bench/strovik_micro

die() { echo "bench: $*" >&2; exit 1; }
for b in "$service_bin" "$fakes_bin" "$ceiling_bin" "$capacity_bin" "$floor_bin"; do
  [ -x "$b" ] || die "missing $b (build with -DSTROVIK_BENCH=ON)"
done
command -v wrk >/dev/null || die "wrk is not installed (scripts/install-deps --bench)"
command -v curl >/dev/null || die "curl is not installed"
if [ "$(id -u)" -ne 0 ] && [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)" -gt 80 ]; then
  die "the fake servers listen on port 80: run as root or lower net.ipv4.ip_unprivileged_port_start"
fi

# The service and the load on different cores where there are two.
cores=$(nproc)
if [ "$cores" -ge 2 ] && command -v taskset >/dev/null; then
  on_service=(taskset -c 0)
  on_load=(taskset -c 1)
  taskset -p -c 1 $$ >/dev/null  # this script's own sampling stays off the service's core
  pinning="service on core 0, load generator and fakes on core 1"
else
  on_service=()
  on_load=()
  pinning="no pinning (fewer than 2 cores)"
fi

if [ -n "${BENCH_NICE:-}" ]; then
  on_service=(nice -n "$BENCH_NICE" "${on_service[@]}")
  on_load=(nice -n "$BENCH_NICE" "${on_load[@]}")
  pinning="$pinning, niceness $BENCH_NICE"
fi

work=$(mktemp -d /tmp/strovik-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget_pid() {
  local rest=() q
  for q in "${pids[@]}"; do [ "$q" = "$1" ] || rest+=("$q"); done
  pids=("${rest[@]}")
}
stop_pid() {  # stops one process of ours and forgets it
  local p=$1
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  forget_pid "$p"
}

# Open files: a silent run holds three descriptors in the service (its
# client's connection, the Java and the Bedrock query, which run side by
# side) and a fourth for a moment (the port-80 probe). The service admits as
# many connections as its open-files limit leaves four descriptors each for
# (past 64 of its own), so the burst is sized by the same rule: a larger one
# would be partly refused at the door, and its CPU and memory divided by
# runs that never started. Root may raise the hard limit where the sandbox
# allows it.
need_fds=$((4 * capacity + 64))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$need_fds" ]; then
  ulimit -Hn "$need_fds" 2>/dev/null || true
fi
ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)
capacity_note=""
if [ "$fd_limit" != unlimited ] && [ $(((fd_limit - 64) / 4)) -lt "$capacity" ]; then
  capacity_note="(reduced from $capacity: the hard open-files limit $fd_limit holds four descriptors per run for only that many)"
  capacity=$(((fd_limit - 64) / 4))
fi

free_port() {  # a port below the ephemeral range that nothing listens on
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  die "no free port found"
}

# /proc/<pid>/stat fields 14 and 15: user and system time in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
clk_tck=$(getconf CLK_TCK)
kv() { sed -n "s/^$1=//p" "$2" | head -n1; }

start_fakes() {
  "${on_load[@]}" "$fakes_bin" --live "$live" --silent "$silent" --big "$big" --icon "$icon" >"$work/fakes.out" 2>"$work/fakes.err" &
  fakes_pid=$!
  pids+=("$fakes_pid")
  for _ in $(seq 50); do
    grep -q ready "$work/fakes.out" 2>/dev/null && return
    kill -0 "$fakes_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/fakes.err" >&2
  die "the fake game servers did not start"
}

# Starts a fresh service in the scratch directory (no .env there, icons kept
# apart, DNS pointed at loopback; no name is looked up for IP literals).
# Arguments are further NAME=VALUE settings. Its stdout (an access log, when
# one is asked for) is dropped.
start_service() {
  port=$(free_port)
  mkdir -p "$work/svc"
  (cd "$work/svc" && exec env -u LOG_ENABLED -u USE_PROXY HTTP_ADDR=127.0.0.1 HTTP_PORT="$port" \
    DNS_ADDR=127.0.0.1 ICON_FS_PATH="$work/svc/icons" ICON_DB_PATH="$work/svc/icons.db" ICON_BASE_URL= "$@" \
    "${on_service[@]}" "$service_bin") >/dev/null 2>>"$work/service.err" &
  service_pid=$!
  pids+=("$service_pid")
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null; then return; fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/service.err" >&2
  die "the service did not start listening on 127.0.0.1:$port"
}

start_floor() {  # start_floor ARGS...: the floor program, as $floor_pid on $floor_port
  floor_port=$(free_port)
  "${on_service[@]}" "$floor_bin" --port "$floor_port" "$@" >/dev/null 2>>"$work/service.err" &
  floor_pid=$!
  pids+=("$floor_pid")
  for _ in $(seq 50); do
    # Connect only: a request would start a run.
    if (exec 3<>"/dev/tcp/127.0.0.1/$floor_port") 2>/dev/null; then return; fi
    kill -0 "$floor_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/service.err" >&2
  die "the floor did not start listening on 127.0.0.1:$floor_port"
}

perf_pid=""
profile_start() {  # profile_start NAME: records the running service while it is measured
  [ -n "${BENCH_PERF:-}" ] || return 0
  mkdir -p "$BENCH_PERF"
  perf record -q -g -o "$BENCH_PERF/$1.data" -p "$service_pid" >/dev/null 2>&1 &
  perf_pid=$!
  pids+=("$perf_pid")
  sleep 0.5
}
profile_stop() {
  [ -n "$perf_pid" ] || return 0
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  forget_pid "$perf_pid"
  perf_pid=""
}

post() {  # post ADDR: prints the answer
  curl -s --max-time 10 -H 'Content-Type: application/json' \
    --data "{\"type\":\"java\",\"addr\":\"$1\"}" "http://127.0.0.1:$port/mc/status"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
verdict() { if [ "$1" = 1 ]; then echo met; else echo MISSED; fi; }
# The end of every wrk script: its figures as key=value lines for kv.
wrk_report='done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests=%d\nduration_us=%d\np50_us=%d\np99_us=%d\nerrors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end'

# Prints "a / b" with two decimals, or "n/a".
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

echo "strovik benchmarks: $cores cores ($pinning), $(date '+%Y-%m-%d %H:%M')"
echo "note: figures depend on this machine and whatever else runs on it."
echo

# 1. Micro-benchmarks --------------------------------------------------------
if want micro && [ -x "$micro_bin" ]; then
  echo "== micro-benchmarks (strovik_micro)"
  "$micro_bin" --benchmark_min_time="$micro_min_time"
  echo
fi

start_fakes

# 2. Throughput: service against the raw-exchange ceiling ---------------------
if want throughput; then
ceiling_asio_bin=$build/bench/strovik_bench_ceiling_asio
[ -x "$ceiling_asio_bin" ] || die "missing $ceiling_asio_bin (build with -DSTROVIK_BENCH=ON)"
echo "== throughput: {\"type\":\"java\",\"addr\":\"$live\"} (port-80 probe, Java on 25565, Bedrock extra on 19132), concurrency $concurrency, ${seconds}s"
start_service
answer=$(post "$live")
if ! grep -Eq '"source": *"input_addr"' <<<"$answer" || ! grep -Eq '"source": *"extra_bedrock_a"' <<<"$answer" ||
  grep -q '"errors"' <<<"$answer"; then
  echo "$answer" >&2
  die "the service did not answer with a successful Java query and a successful Bedrock extra query"
fi

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '{"type":"java","addr":"$live"}'
wrk.headers["Content-Type"] = "application/json"
$wrk_report
EOF
"${on_load[@]}" wrk -t1 -c"$concurrency" -d"${warmup}s" -s "$work/post.lua" "http://127.0.0.1:$port/mc/status" >/dev/null

# The answered floor: the ceiling's exchanges behind the HTTP side the
# ceiling leaves out (the request read, the service's own answer written on
# a kept-alive connection), in a plain epoll loop driven by the same wrk.
printf '%s' "$answer" >"$work/live_answer.json"
start_floor --ip "$live" --answered --answer "$work/live_answer.json"
"${on_load[@]}" wrk -t1 -c"$concurrency" -d"${warmup}s" -s "$work/post.lua" "http://127.0.0.1:$floor_port/mc/status" >/dev/null

# Rounds alternate service, ceiling and floor, so that a slow spell of a
# shared machine weighs on all three; the medians are reported.
svc_rates=() svc_p50s=() svc_p99s=() svc_cpus=() cl_rates=() cl_p50s=() cl_p99s=() cl_cpus=() fl_cpus=()
svc_errors=0 cl_failures=0 cl_hwm=0 fl_errors=0
for round in $(seq "$rounds"); do
  ticks0=$(cpu_ticks "$service_pid")
  [ "$round" = 1 ] && profile_start throughput
  "${on_load[@]}" wrk -t1 -c"$concurrency" -d"${seconds}s" --timeout 10s -s "$work/post.lua" \
    "http://127.0.0.1:$port/mc/status" >"$work/wrk.out"
  profile_stop
  ticks1=$(cpu_ticks "$service_pid")
  requests=$(kv requests "$work/wrk.out")
  svc_errors=$((svc_errors + $(kv errors "$work/wrk.out")))
  svc_rates+=("$(awk -v r="$requests" -v d="$(kv duration_us "$work/wrk.out")" 'BEGIN { printf "%.1f", r / (d / 1e6) }')")
  svc_p50s+=("$(kv p50_us "$work/wrk.out")")
  svc_p99s+=("$(kv p99_us "$work/wrk.out")")
  svc_cpus+=("$(awk -v t="$((ticks1 - ticks0))" -v hz="$clk_tck" -v r="$requests" 'BEGIN { printf "%.4f", (t / hz) / r * 1000 }')")

  "${on_service[@]}" "$ceiling_bin" --ip "$live" --concurrency "$concurrency" --warmup "$warmup" \
    --duration "$seconds" >"$work/ceiling.out"
  cl_rates+=("$(kv rate "$work/ceiling.out")")
  cl_p50s+=("$(kv p50_us "$work/ceiling.out")")
  cl_p99s+=("$(kv p99_us "$work/ceiling.out")")
  cl_cpus+=("$(awk -v c="$(kv cpu_s "$work/ceiling.out")" -v n="$(kv checks "$work/ceiling.out")" 'BEGIN { printf "%.4f", c / n * 1000 }')")
  cl_failures=$((cl_failures + $(kv failures "$work/ceiling.out")))
  hwm=$(kv vmhwm_kb "$work/ceiling.out")
  [ "$hwm" -gt "$cl_hwm" ] && cl_hwm=$hwm

  ticks0=$(cpu_ticks "$floor_pid")
  "${on_load[@]}" wrk -t1 -c"$concurrency" -d"${seconds}s" --timeout 10s -s "$work/post.lua" \
    "http://127.0.0.1:$floor_port/mc/status" >"$work/floor_wrk.out"
  ticks1=$(cpu_ticks "$floor_pid")
  fl_errors=$((fl_errors + $(kv errors "$work/floor_wrk.out")))
  fl_cpus+=("$(awk -v t="$((ticks1 - ticks0))" -v hz="$clk_tck" -v r="$(kv requests "$work/floor_wrk.out")" 'BEGIN { printf "%.4f", (t / hz) / r * 1000 }')")
  echo "round $round: service ${svc_rates[-1]} req/s, ${svc_cpus[-1]} ms CPU per check; ceiling ${cl_rates[-1]} req/s, ${cl_cpus[-1]} ms; answered floor ${fl_cpus[-1]} ms"
done
svc_hwm=$(status_kb "$service_pid" VmHWM)
stop_pid "$service_pid"
stop_pid "$floor_pid"

# One run of the Asio ceiling: a reference beside the epoll one, never a
# denominator of the service's figures.
"${on_service[@]}" "$ceiling_asio_bin" --ip "$live" --concurrency "$concurrency" --warmup "$warmup" \
  --duration "$seconds" >"$work/ceiling_asio.out"
ca_rate=$(kv rate "$work/ceiling_asio.out")
ca_cpu=$(awk -v c="$(kv cpu_s "$work/ceiling_asio.out")" -v n="$(kv checks "$work/ceiling_asio.out")" \
  'BEGIN { if (n > 0) printf "%.4f", c / n * 1000; else printf "n/a" }')
ca_failures=$(kv failures "$work/ceiling_asio.out")

svc_rate=$(median "${svc_rates[@]}") svc_p50=$(median "${svc_p50s[@]}") svc_p99=$(median "${svc_p99s[@]}")
svc_cpu=$(median "${svc_cpus[@]}")
cl_rate=$(median "${cl_rates[@]}") cl_p50=$(median "${cl_p50s[@]}") cl_p99=$(median "${cl_p99s[@]}")
cl_cpu=$(median "${cl_cpus[@]}")
fl_cpu=$(median "${fl_cpus[@]}")
echo "medians of $rounds rounds:"

printf '%-26s %12s %12s %16s\n' "" service ceiling service/ceiling
printf '%-26s %12s %12s %16s\n' "requests per second" "$svc_rate" "$cl_rate" "$(ratio "$svc_rate" "$cl_rate")"
printf '%-26s %12s %12s %16s\n' "p50 latency (ms)" "$(ms "$svc_p50")" "$(ms "$cl_p50")" "$(ratio "$svc_p50" "$cl_p50")"
printf '%-26s %12s %12s %16s\n' "p99 latency (ms)" "$(ms "$svc_p99")" "$(ms "$cl_p99")" "$(ratio "$svc_p99" "$cl_p99")"
printf '%-26s %12s %12s %16s\n' "CPU s per 1,000 checks" "$svc_cpu" "$cl_cpu" "$(ratio "$svc_cpu" "$cl_cpu")"
printf '%-26s %12s %12s %16s\n' "peak RSS (MiB)" "$(mib "$svc_hwm")" "$(mib "$cl_hwm")" "$(ratio "$svc_hwm" "$cl_hwm")"
printf '%-26s %12s %12s\n' "errors" "$svc_errors" "$cl_failures"
echo "Asio ceiling (one run): $ca_rate req/s, $ca_cpu CPU s per 1,000 checks ($(ratio "$ca_cpu" "$cl_cpu") x the epoll ceiling's), $ca_failures errors"
echo "answered floor (plain epoll, with the HTTP side): $fl_cpu CPU s per 1,000 checks, $fl_errors errors; its checks per CPU-second are $(ratio "$cl_cpu" "$fl_cpu") x the ceiling's, the service's $(ratio "$fl_cpu" "$svc_cpu") x its own"
echo "target: checks per CPU-second >= 0.7 x the ceiling's: $(ratio "$cl_cpu" "$svc_cpu") x, $(verdict "$(awk -v a="$svc_cpu" -v b="$cl_cpu" 'BEGIN { print (a * 0.7 <= b) }')")"
echo

fi

# 3. Capacity: concurrent runs waiting on a silent host -----------------------
if want capacity; then
echo "== capacity: $capacity concurrent requests for the silent host $silent, one connection each $capacity_note"
start_service
post "$live" >/dev/null  # warm the service once, so idle means ready to serve
idle_kb=$(status_kb "$service_pid" VmRSS)
idle_fds=$(ls -U "/proc/$service_pid/fd" | wc -l)
ticks0=$(cpu_ticks "$service_pid")
profile_start capacity
"${on_load[@]}" "$capacity_bin" --port "$port" --addr "$silent" --requests "$capacity" --burst 256 --timeout 30 \
  --expect "input_addr java@25565 failed" --expect "extra_bedrock_a bedrock@19132 failed" >"$work/capacity.out" &
client_pid=$!
pids+=("$client_pid")
# A run in the service holds its client's connection and its two query
# sockets: the most descriptors seen tell how many runs were really in flight
# at once.
peak_fds=$idle_fds
while kill -0 "$client_pid" 2>/dev/null; do
  n=$(ls -U "/proc/$service_pid/fd" 2>/dev/null | wc -l)
  [ "$n" -gt "$peak_fds" ] && peak_fds=$n
  sleep 0.1
done
wait "$client_pid" || true
forget_pid "$client_pid"
profile_stop
ticks1=$(cpu_ticks "$service_pid")
peak_kb=$(status_kb "$service_pid" VmHWM)
# The same burst once more: the memory the first one took from the system
# is still the process's, so this one pays no first-touch page faults.
"${on_load[@]}" "$capacity_bin" --port "$port" --addr "$silent" --requests "$capacity" --burst 256 --timeout 30 \
  --expect "input_addr java@25565 failed" --expect "extra_bedrock_a bedrock@19132 failed" >"$work/capacity2.out" || true
ticks2=$(cpu_ticks "$service_pid")
post "$silent" >"$work/silent_answer.json"
stop_pid "$service_pid"

# The silent floor: a plain epoll loop that answers the same burst with the
# same socket exchanges and the service's own answer, for what a silent run
# costs this machine's kernel at the least.
start_floor --ip "$silent" --bound-ms "$silent_bound_ms" --answer "$work/silent_answer.json"
floor_ticks0=$(cpu_ticks "$floor_pid")
"${on_load[@]}" "$capacity_bin" --port "$floor_port" --addr "$silent" --requests "$capacity" --burst 256 --timeout 30 \
  --expect "input_addr java@25565 failed" >"$work/floor.out" || true
floor_ticks1=$(cpu_ticks "$floor_pid")
stop_pid "$floor_pid"
peak_runs=$(((peak_fds - idle_fds) / 3))
[ "$peak_runs" -gt "$capacity" ] && peak_runs=$capacity

p99=$(kv p99_ms "$work/capacity.out")
printf '%-34s %s\n' "requests answered as expected" "$(kv ok "$work/capacity.out") of $capacity"
[ -n "$(kv first_failure "$work/capacity.out")" ] && printf '%-34s %s\n' "first failure" "$(kv first_failure "$work/capacity.out")"
printf '%-34s %s\n' "most requests in flight at once" "$(kv max_inflight "$work/capacity.out")"
printf '%-34s %s ms\n' "time to send every request" "$(kv ramp_ms "$work/capacity.out")"
printf '%-34s %s MiB\n' "idle RSS" "$(mib "$idle_kb")"
printf '%-34s about %s (from its descriptors)\n' "service runs in flight at the peak" "$peak_runs"
printf '%-34s %s MiB\n' "peak RSS" "$(mib "$peak_kb")"
per_run=$(awk -v p="$peak_kb" -v i="$idle_kb" -v n="$capacity" 'BEGIN { printf "%.1f", (p - i) / n }')
printf '%-34s %s KiB (peak minus idle, over %s)\n' "RSS per run" "$per_run" "$capacity"
if [ "$peak_runs" -gt 0 ] && [ "$peak_runs" -lt "$capacity" ]; then
  # Not every run was in flight at once: the honest divisor is the runs that were.
  per_run=$(awk -v p="$peak_kb" -v i="$idle_kb" -v n="$peak_runs" 'BEGIN { printf "%.1f", (p - i) / n }')
  printf '%-34s %s KiB (over the %s runs in flight at the peak)\n' "RSS per run in flight" "$per_run" "$peak_runs"
fi
printf '%-34s %s s\n' "service CPU" "$(awk -v t="$((ticks1 - ticks0))" -v hz="$clk_tck" 'BEGIN { printf "%.2f", t / hz }')"
printf '%-34s min %s, p50 %s, p99 %s, max %s ms (bound about %s ms)\n' "completion times" \
  "$(kv min_ms "$work/capacity.out")" "$(kv p50_ms "$work/capacity.out")" "$p99" "$(kv max_ms "$work/capacity.out")" "$silent_bound_ms"
silent_cpu=$(awk -v t="$((ticks1 - ticks0))" -v hz="$clk_tck" -v n="$capacity" 'BEGIN { printf "%.4f", (t / hz) / n * 1000 }')
printf '%-34s %s\n' "CPU s per 1,000 silent checks" "$silent_cpu"
warm_cpu=$(awk -v t="$((ticks2 - ticks1))" -v hz="$clk_tck" -v n="$capacity" 'BEGIN { printf "%.4f", (t / hz) / n * 1000 }')
printf '%-34s %s (%s of %s answered as expected; p99 %s ms)\n' "  the same burst again" "$warm_cpu" \
  "$(kv ok "$work/capacity2.out")" "$capacity" "$(kv p99_ms "$work/capacity2.out")"
floor_cpu=$(awk -v t="$((floor_ticks1 - floor_ticks0))" -v hz="$clk_tck" -v n="$capacity" 'BEGIN { printf "%.4f", (t / hz) / n * 1000 }')
printf '%-34s %s (%s of %s answered; p99 %s ms; the service spends %s x)\n' "  the silent floor (plain epoll)" "$floor_cpu" \
  "$(kv ok "$work/floor.out")" "$capacity" "$(kv p99_ms "$work/floor.out")" "$(ratio "$silent_cpu" "$floor_cpu")"
echo "target: RSS per run in flight <= 8 KiB: $(verdict "$(awk -v a="$per_run" 'BEGIN { print (a <= 8) }')")"
# Measured against the ceiling of the throughput scenario, when it ran.
if [ -n "${cl_cpu:-}" ]; then
  echo "target: silent check CPU <= 1.4 x the ceiling's per answered check: $(ratio "$silent_cpu" "$cl_cpu") x, $(verdict "$(awk -v a="$silent_cpu" -v b="$cl_cpu" 'BEGIN { print (a <= 1.4 * b) }')") (the same burst again: $(ratio "$warm_cpu" "$cl_cpu") x; the silent floor itself: $(ratio "$floor_cpu" "$cl_cpu") x)"
  # Every run's start costs about one ceiling check, so the last ends that much after the bound.
  allowance_ms=$(awk -v n="$capacity" -v c="$cl_cpu" 'BEGIN { printf "%.0f", n * c }')
  echo "target: p99 completion within $allowance_ms ms ($capacity x the ceiling's CPU per check) of the bound: $(verdict "$(awk -v a="$p99" -v b="$silent_bound_ms" -v m="$allowance_ms" 'BEGIN { print (a - b <= m) }')")"
else
  echo "target: silent check CPU and completion against the ceiling: n/a (the throughput scenario did not run)"
fi
echo
fi

# 4. Reply memory: thousands of replies of about 4 MiB at once ----------------
# Each reply passes through the service's reply budget: what does not fit
# fails at once with "reply memory budget exhausted", so the memory the
# replies take stays near the budget however many arrive.
if want memory; then
big_requests_note=""
if [ "$fd_limit" != unlimited ] && [ $(((fd_limit - 64) / 2)) -lt "$big_requests" ]; then
  big_requests_note="(reduced from $big_requests by the open-files limit $fd_limit)"
  big_requests=$(((fd_limit - 64) / 2))
fi
echo "== reply memory: $big_requests concurrent requests for $big (Java reply of about 4 MiB each), budget $reply_budget bytes $big_requests_note"
start_service REPLY_MEMORY_BUDGET_BYTES="$reply_budget"
post "$live" >/dev/null  # warm the service once, so idle means ready to serve
idle_kb=$(status_kb "$service_pid" VmRSS)
budget_failure="input_addr java@25565 failed: reply memory budget exhausted"
"${on_load[@]}" "$capacity_bin" --port "$port" --addr "$big" --requests "$big_requests" --burst 256 --timeout 180 \
  --tally answered="HTTP/1.1 200" --tally budget="$budget_failure" --tally failed="input_addr java@25565 failed" \
  --tally timeout="i/o timeout" \
  >"$work/memory.out" || true
peak_kb=$(status_kb "$service_pid" VmHWM)
stop_pid "$service_pid"

answered=$(kv tally_answered "$work/memory.out")
by_budget=$(kv tally_budget "$work/memory.out")
succeeded=$((answered - $(kv tally_failed "$work/memory.out")))
other=$((big_requests - succeeded - by_budget))
budget_kb=$((reply_budget / 1024))
printf '%-34s %s of %s\n' "answered with status 200" "$answered" "$big_requests"
printf '%-34s %s\n' "main query succeeded" "$succeeded"
printf '%-34s %s\n' "main query: budget exhausted" "$by_budget"
printf '%-34s %s (of which %s passed the 1 s read deadline)\n' "other outcome" "$other" "$(kv tally_timeout "$work/memory.out")"
[ "$other" -gt 0 ] && [ -n "$(kv first_failure "$work/memory.out")" ] &&
  printf '%-34s %s\n' "first non-200 answer" "$(kv first_failure "$work/memory.out")"
printf '%-34s %s MiB\n' "idle RSS" "$(mib "$idle_kb")"
printf '%-34s %s MiB\n' "reply budget" "$(mib "$budget_kb")"
printf '%-34s %s MiB\n' "idle RSS + budget" "$(mib $((idle_kb + budget_kb)))"
printf '%-34s %s MiB (%s x idle + budget)\n' "peak RSS" "$(mib "$peak_kb")" "$(ratio "$peak_kb" $((idle_kb + budget_kb)))"
printf '%-34s min %s, p50 %s, p99 %s, max %s ms\n' "completion times of the answered" \
  "$(kv min_ms "$work/memory.out")" "$(kv p50_ms "$work/memory.out")" "$(kv p99_ms "$work/memory.out")" \
  "$(kv max_ms "$work/memory.out")"
fi

# 5. Result cache: many clients asking for a few servers ----------------------
# Four requests in rotation, each its own cache key: Java and Bedrock for the
# live host, with and without a port. Without the cache every request is a
# run; with it nearly every one is a copy of a stored answer.
cat >"$work/rotate.lua" <<EOF
local bodies = {
  '{"type":"java","addr":"$live"}',
  '{"type":"java","addr":"$live:25565"}',
  '{"type":"bedrock","addr":"$live"}',
  '{"type":"bedrock","addr":"$live:19132"}',
}
local headers = { ["Content-Type"] = "application/json" }
local n = 0
request = function()
  n = n % #bodies + 1
  return wrk.format("POST", "/mc/status", headers, bodies[n])
end
$wrk_report
EOF
if want cache; then
echo "== result cache: 4 requests for $live in rotation, concurrency $concurrency, ${seconds}s, RESULT_CACHE_SECONDS 0 and 10"
cache_rates=() cache_cpus=() cache_p50s=() cache_p99s=() cache_errors=()
for ttl in 0 10; do
  start_service RESULT_CACHE_SECONDS="$ttl"
  answer=$(post "$live")
  grep -Eq '"success": *true' <<<"$answer" || { echo "$answer" >&2; die "the live host did not answer"; }
  "${on_load[@]}" wrk -t1 -c"$concurrency" -d"${warmup}s" -s "$work/rotate.lua" "http://127.0.0.1:$port/mc/status" >/dev/null
  ticks0=$(cpu_ticks "$service_pid")
  "${on_load[@]}" wrk -t1 -c"$concurrency" -d"${seconds}s" --timeout 10s -s "$work/rotate.lua" \
    "http://127.0.0.1:$port/mc/status" >"$work/cache.out"
  ticks1=$(cpu_ticks "$service_pid")
  stop_pid "$service_pid"
  requests=$(kv requests "$work/cache.out")
  cache_rates+=("$(awk -v r="$requests" -v d="$(kv duration_us "$work/cache.out")" 'BEGIN { printf "%.1f", r / (d / 1e6) }')")
  cache_cpus+=("$(awk -v t="$((ticks1 - ticks0))" -v hz="$clk_tck" -v r="$requests" 'BEGIN { if (r > 0) printf "%.4f", (t / hz) / r * 1000; else printf "n/a" }')")
  cache_p50s+=("$(kv p50_us "$work/cache.out")")
  cache_p99s+=("$(kv p99_us "$work/cache.out")")
  cache_errors+=("$(kv errors "$work/cache.out")")
done
printf '%-26s %12s %12s %12s\n' "" "cache off" "cache 10 s" "on/off"
printf '%-26s %12s %12s %12s\n' "requests per second" "${cache_rates[0]}" "${cache_rates[1]}" "$(ratio "${cache_rates[1]}" "${cache_rates[0]}")"
printf '%-26s %12s %12s %12s\n' "CPU ms per request" "${cache_cpus[0]}" "${cache_cpus[1]}" "$(ratio "${cache_cpus[1]}" "${cache_cpus[0]}")"
printf '%-26s %12s %12s\n' "p50 latency (ms)" "$(ms "${cache_p50s[0]}")" "$(ms "${cache_p50s[1]}")"
printf '%-26s %12s %12s\n' "p99 latency (ms)" "$(ms "${cache_p99s[0]}")" "$(ms "${cache_p99s[1]}")"
printf '%-26s %12s %12s\n' "errors" "${cache_errors[0]}" "${cache_errors[1]}"
echo "target: none set; the cache's gain is the on/off ratio above"
echo
fi

# 6. What metrics and the access log cost ------------------------------------
if want observe; then
echo "== observation: the rotation above with RESULT_CACHE_SECONDS=10, concurrency $concurrency, ${seconds}s"
obs_names=("metrics off" "metrics on" "+ access log")
obs_settings=("METRICS=false" "METRICS=true" "METRICS=true ACCESS_LOG=json")
obs_rates=() obs_cpus=() obs_p99s=()
for i in 0 1 2; do
  # shellcheck disable=SC2086  # the settings are words on purpose
  start_service RESULT_CACHE_SECONDS=10 ${obs_settings[$i]}
  "${on_load[@]}" wrk -t1 -c"$concurrency" -d"${warmup}s" -s "$work/rotate.lua" "http://127.0.0.1:$port/mc/status" >/dev/null
  ticks0=$(cpu_ticks "$service_pid")
  "${on_load[@]}" wrk -t1 -c"$concurrency" -d"${seconds}s" --timeout 10s -s "$work/rotate.lua" \
    "http://127.0.0.1:$port/mc/status" >"$work/observe.out"
  ticks1=$(cpu_ticks "$service_pid")
  stop_pid "$service_pid"
  requests=$(kv requests "$work/observe.out")
  obs_rates+=("$(awk -v r="$requests" -v d="$(kv duration_us "$work/observe.out")" 'BEGIN { printf "%.1f", r / (d / 1e6) }')")
  obs_cpus+=("$(awk -v t="$((ticks1 - ticks0))" -v hz="$clk_tck" -v r="$requests" 'BEGIN { if (r > 0) printf "%.4f", (t / hz) / r * 1000; else printf "n/a" }')")
  obs_p99s+=("$(kv p99_us "$work/observe.out")")
done
printf '%-26s %14s %14s %14s\n' "" "${obs_names[@]}"
printf '%-26s %14s %14s %14s\n' "requests per second" "${obs_rates[@]}"
printf '%-26s %14s %14s %14s\n' "CPU ms per request" "${obs_cpus[@]}"
printf '%-26s %14s %14s %14s\n' "p99 latency (ms)" "$(ms "${obs_p99s[0]}")" "$(ms "${obs_p99s[1]}")" "$(ms "${obs_p99s[2]}")"
echo "metrics on/off requests per second: $(ratio "${obs_rates[1]}" "${obs_rates[0]}"), with the access log: $(ratio "${obs_rates[2]}" "${obs_rates[0]}")"
echo
fi

# 7. Scale-out: instances behind HAProxy on one PostgreSQL icon store ----------
# The instances share the service's core, HAProxy runs beside the load
# generator: on two cores this shows what the balancer costs and that the
# instances share one store, not how far more machines would go.
pg_dir=""
pg_pid=""
stop_postgres() {
  [ -n "$pg_pid" ] || return 0
  # SIGINT is PostgreSQL's fast shutdown: open sessions are ended, not waited for.
  kill -INT "$pg_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pg_pid" 2>/dev/null || true
  wait "$pg_pid" 2>/dev/null || true
  forget_pid "$pg_pid"
  pg_pid=""
  rm -rf "$pg_dir"
}
# A throw-away cluster on 127.0.0.1 (trust authentication, no fsync), run as
# the postgres account when this script runs as root, which PostgreSQL refuses
# (setpriv execs in place, so the pid kept is the postmaster's own).
start_postgres() {
  local pg_bin as=()
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  [ -x "$pg_bin/initdb" ] || die "PostgreSQL is not installed (scripts/install-deps --bench)"
  pg_dir=$(mktemp -d /tmp/strovik-bench-pg.XXXXXX)
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pg_dir"; as=(setpriv --reuid=postgres --regid=postgres --init-groups); fi
  pg_port=$(free_port)
  "${as[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U strovik >"$work/pg.out" 2>&1 ||
    { cat "$work/pg.out" >&2; die "initdb failed"; }
  (cd / && exec "${on_load[@]}" "${as[@]}" "$pg_bin/postgres" -D "$pg_dir/data" -k "$pg_dir" -h 127.0.0.1 \
    -p "$pg_port" -c fsync=off -c synchronous_commit=off -c full_page_writes=off) >>"$work/pg.out" 2>&1 &
  pg_pid=$!
  pids+=("$pg_pid")
  for _ in $(seq 100); do
    "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" && break
    kill -0 "$pg_pid" 2>/dev/null || break
    sleep 0.1
  done
  "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U strovik strovik >>"$work/pg.out" 2>&1 ||
    { cat "$work/pg.out" >&2; die "PostgreSQL did not start"; }
  pg_url="postgresql://strovik@127.0.0.1:$pg_port/strovik"
}

# HAProxy in front of the instances of inst_ports, with the shipped
# configuration's balancing and checks; in the foreground (-db), so its pid
# is the one to stop.
start_haproxy() {
  command -v haproxy >/dev/null || die "haproxy is not installed (scripts/install-deps --bench)"
  lb_port=$(free_port)
  local i
  {
    printf 'defaults\n  mode http\n  option forwardfor\n  option http-server-close\n  retries 2\n  option redispatch 1\n'
    printf '  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n  timeout http-request 10s\n'
    printf 'frontend in\n  bind 127.0.0.1:%s\n  default_backend instances\n' "$lb_port"
    printf 'backend instances\n  balance leastconn\n  option httpchk GET /readyz\n  http-check expect status 200\n'
    printf '  default-server check inter 2s rise 2 fall 2\n'
    for i in "${!inst_ports[@]}"; do printf '  server s%d 127.0.0.1:%s\n' "$((i + 1))" "${inst_ports[$i]}"; done
  } >"$work/haproxy.cfg"
  "${on_load[@]}" haproxy -db -f "$work/haproxy.cfg" >>"$work/haproxy.out" 2>&1 &
  haproxy_pid=$!
  pids+=("$haproxy_pid")
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$lb_port/healthz" 2>/dev/null; then return; fi
    kill -0 "$haproxy_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/haproxy.out" >&2
  die "haproxy did not start listening on 127.0.0.1:$lb_port"
}

# One wrk measurement of the throughput request at URL; the CPU counted is
# that of the pids after it (the instances, and HAProxy when it is in front).
measure_at() {
  local url=$1 p t0=0 t1=0 requests
  shift
  "${on_load[@]}" wrk -t1 -c"$concurrency" -d"${warmup}s" -s "$work/post.lua" "$url" >/dev/null
  for p in "$@"; do t0=$((t0 + $(cpu_ticks "$p"))); done
  "${on_load[@]}" wrk -t1 -c"$concurrency" -d"${seconds}s" --timeout 10s -s "$work/post.lua" "$url" >"$work/scale.out"
  for p in "$@"; do t1=$((t1 + $(cpu_ticks "$p"))); done
  requests=$(kv requests "$work/scale.out")
  sc_rates+=("$(awk -v r="$requests" -v d="$(kv duration_us "$work/scale.out")" 'BEGIN { printf "%.1f", r / (d / 1e6) }')")
  sc_p50s+=("$(ms "$(kv p50_us "$work/scale.out")")")
  sc_p99s+=("$(ms "$(kv p99_us "$work/scale.out")")")
  sc_errs+=("$(kv errors "$work/scale.out")")
  sc_cpus+=("$(awk -v t="$((t1 - t0))" -v hz="$clk_tck" -v r="$requests" 'BEGIN { if (r > 0) printf "%.4f", (t / hz) / r * 1000; else printf "n/a" }')")
}

# Read whole first: grep -q would stop reading early, and the writer's broken
# pipe would fail the test under pipefail.
service_help=$("$service_bin" --help 2>&1 || true)
if want scaleout && [[ "$service_help" != *ICON_DB_URL* ]]; then
  echo "== scale-out: skipped, this build has no ICON_DB_URL (PostgreSQL icon store)"
  echo
elif want scaleout; then
echo "== scale-out: {\"type\":\"java\",\"addr\":\"$icon\"} (a server with a favicon: every check asks the icon store) to one instance directly on SQLite, then on PostgreSQL directly and through HAProxy (leastconn) to 1, 2 and 3 instances on one PostgreSQL icon store; concurrency $concurrency, ${seconds}s"
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"type":"java","addr":"$icon"}'
wrk.headers["Content-Type"] = "application/json"
$wrk_report
LUA
start_postgres
sc_names=() sc_rates=() sc_p50s=() sc_p99s=() sc_errs=() sc_cpus=()
# Each column: the icon store, and how many instances stand behind HAProxy
# (0: one instance asked directly).
for column in "sqlite 0" "postgres 0" "postgres 1" "postgres 2" "postgres 3"; do
  read -r store n <<<"$column"
  db_url=""
  [ "$store" = postgres ] && db_url=$pg_url
  inst_pids=() inst_ports=()
  for i in $(seq "$((n > 0 ? n : 1))"); do
    # The file settings only keep instances apart.
    start_service ICON_DB_URL="$db_url" ICON_BASE_URL="http://127.0.0.1/iconcache" \
      ICON_FS_PATH="$work/svc/icons$i" ICON_DB_PATH="$work/svc/icons$i.db"
    inst_pids+=("$service_pid")
    inst_ports+=("$port")
    answer=$(post "$icon")
    grep -Eq '"icon_url"' <<<"$answer" || { echo "$answer" >&2; die "the icon host's answer has no icon link"; }
  done
  if [ "$n" -eq 0 ]; then
    sc_names+=("direct, $([ "$store" = sqlite ] && echo SQLite || echo PostgreSQL)")
    measure_at "http://127.0.0.1:${inst_ports[0]}/mc/status" "${inst_pids[@]}"
  else
    sc_names+=("$n behind HAProxy")
    start_haproxy
    measure_at "http://127.0.0.1:$lb_port/mc/status" "${inst_pids[@]}" "$haproxy_pid"
    stop_pid "$haproxy_pid"
  fi
  for p in "${inst_pids[@]}"; do stop_pid "$p"; done
done
stop_postgres
printf '%-24s %17s %17s %17s %17s %17s\n' "" "${sc_names[@]}"
printf '%-24s %17s %17s %17s %17s %17s\n' "requests per second" "${sc_rates[@]}"
printf '%-24s %17s %17s %17s %17s %17s\n' "p50 latency (ms)" "${sc_p50s[@]}"
printf '%-24s %17s %17s %17s %17s %17s\n' "p99 latency (ms)" "${sc_p99s[@]}"
printf '%-24s %17s %17s %17s %17s %17s\n' "CPU ms per check" "${sc_cpus[@]}"
printf '%-24s %17s %17s %17s %17s %17s\n' "errors" "${sc_errs[@]}"
echo "(CPU: the instances', and HAProxy's behind it)"
echo "PostgreSQL / SQLite, direct: $(ratio "${sc_rates[1]}" "${sc_rates[0]}"); 1 behind HAProxy / direct: $(ratio "${sc_rates[2]}" "${sc_rates[1]}"); 3 instances / 1 behind HAProxy: $(ratio "${sc_rates[4]}" "${sc_rates[2]}")"
echo "target: none set; on one machine the instances share its cores"
echo
fi

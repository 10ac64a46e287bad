# Shared helpers for the stack's service scripts.

# A free TCP port on 127.0.0.1.
free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

# A free port on 127.0.0.1 whose port + 10000 (a Redis cluster node's bus) is free as well.
free_cluster_port() {
  node -e '
    const net = require("net");
    const listen = (p) => new Promise((ok) => { const s = net.createServer(); s.once("error", () => ok(null));
      s.listen(p, "127.0.0.1", () => ok(s)); });
    (async () => { for (;;) {
      const a = await listen(0); const p = a.address().port;
      const b = p + 10000 < 65535 ? await listen(p + 10000) : null;
      a.close(); if (b) { b.close(); console.log(p); return; }
    } })();'
}

# stack_env STATE KEY VALUE: records KEY=VALUE for the tests.
stack_env() { echo "$2=$3" >> "$1/stack.env"; }

# wait_for SECONDS CMD...: retries CMD every 0.1 s until it succeeds or time runs out.
wait_for() {
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    (( $(date +%s) >= deadline )) && return 1
    sleep 0.1
  done
}

# kill_pidfile FILE: stops the process named in FILE (TERM, then KILL after 5 s).
# Whether a process still runs: a zombie (ended, not yet reaped by an init that reaps late) does not.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# For servers of the test stack that keep nothing (no persistence): ended at once, since a clean
# shutdown takes a redis-server about 2 s and a broker longer.
kill_pidfile_now() {
  local f="$1" pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if [ -n "$pid" ] && alive "$pid"; then
    kill -9 "$pid" 2>/dev/null
    for _ in $(seq 100); do alive "$pid" || break; sleep 0.05; done
  fi
  rm -f "$f"
}

kill_pidfile() {
  local f="$1" pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if [ -n "$pid" ] && alive "$pid"; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

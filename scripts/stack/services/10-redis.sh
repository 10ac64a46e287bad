# Redis: a single node without password, a single node with a password, and a 3-master cluster.
redis_up() {
  local s="$1" p pw_port
  mkdir -p "$s/redis"
  p=$(free_port)
  redis-server --port "$p" --bind 127.0.0.1 --dir "$s/redis" --save '' --appendonly no \
    --daemonize yes --pidfile "$s/redis/single.pid" --logfile "$s/redis/single.log"
  wait_for 10 redis-cli -p "$p" ping || return 1
  stack_env "$s" REDIS_ADDR "127.0.0.1:$p"

  pw_port=$(free_port)
  redis-server --port "$pw_port" --bind 127.0.0.1 --dir "$s/redis" --save '' --appendonly no \
    --requirepass stackpass --daemonize yes --pidfile "$s/redis/auth.pid" --logfile "$s/redis/auth.log"
  wait_for 10 redis-cli -p "$pw_port" -a stackpass --no-auth-warning ping || return 1
  stack_env "$s" REDIS_AUTH_ADDR "127.0.0.1:$pw_port"
  stack_env "$s" REDIS_AUTH_PASSWORD stackpass

  # Another process can take a port between the check and the node's bind: that node gives up at once
  # and starts again on other ports.
  local ports=() q tries=0
  while (( ${#ports[@]} < 3 )); do
    q=$(free_cluster_port)
    mkdir -p "$s/redis/c$q"
    redis-server --port "$q" --bind 127.0.0.1 --dir "$s/redis/c$q" --cluster-enabled yes \
      --cluster-config-file nodes.conf --cluster-node-timeout 5000 --save '' --appendonly no \
      --daemonize yes --pidfile "$s/redis/c$q.pid" --logfile "$s/redis/c$q.log"
    if wait_for 5 redis-cli -p "$q" ping; then
      ports+=("$q")
    else
      kill_pidfile_now "$s/redis/c$q.pid" 2>/dev/null || true
      (( ++tries < 10 )) || return 1
    fi
  done
  redis-cli --cluster create "127.0.0.1:${ports[0]}" "127.0.0.1:${ports[1]}" "127.0.0.1:${ports[2]}" \
    --cluster-replicas 0 --cluster-yes > "$s/redis/cluster-create.log" 2>&1 || return 1
  for q in "${ports[@]}"; do
    wait_for 20 sh -c "redis-cli -p $q cluster info | grep -q cluster_state:ok" || return 1
  done
  stack_env "$s" REDIS_CLUSTER_ADDRS "127.0.0.1:${ports[0]},127.0.0.1:${ports[1]},127.0.0.1:${ports[2]}"
}

redis_down() {
  local s="$1" f
  for f in "$s"/redis/*.pid; do [ -e "$f" ] && kill_pidfile_now "$f"; done
  rm -rf "$s/redis"
}

#!/usr/bin/env bash
# Checks of the operator's kit in deploy/ that need no server:
#   rules  the alert rules are valid and pass their unit tests (promtool)
#   unit   the systemd unit scores at most 3.0 exposure offline, keeps what the service needs, creates the
#          directories it writes and passes `systemd-analyze verify` without a warning
set -euo pipefail
src=$1 what=$2
fail() { echo "FAIL: $*"; exit 1; }

case "$what" in
  rules)
    command -v promtool >/dev/null || fail "promtool is not installed (scripts/install-deps.sh installs prometheus)"
    promtool check rules "$src/deploy/prometheus/tabfill-alerts.yml"
    (cd "$src/deploy/prometheus" && promtool test rules tabfill-alerts.test.yml)
    ;;
  unit)
    command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed"
    unit="$src/deploy/tabfill.service"
    out=$(systemd-analyze security --offline=yes "$unit" 2>&1) || { echo "$out"; fail "systemd-analyze"; }
    score=$(sed -n 's/.*Overall exposure level for tabfill.service: \([0-9.]*\).*/\1/p' <<<"$out")
    echo "exposure: $score"
    [ -n "$score" ] || { echo "$out"; fail "no score"; }
    awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' || { echo "$out"; fail "exposure $score is above 3.0"; }
    # what the service needs: machine code for scripts, the stop's time, no filter in the unit itself
    grep -qx 'TimeoutStopSec=90' "$unit" || fail "TimeoutStopSec must stay 90 (the stop takes up to about 84.5 s)"
    ! grep -q '^MemoryDenyWriteExecute=\(yes\|true\|1\|on\)' "$unit" || fail "MemoryDenyWriteExecute breaks the script compiler"
    ! grep -q '^SystemCallFilter=' "$unit" || fail "the system-call filter belongs in the optional drop-in"
    ! grep -q '^ProcSubset=pid' "$unit" || fail "ProcSubset=pid hides /proc/stat, which the process metrics read"
    grep -q '^SystemCallFilter=@system-service' "$src/deploy/systemd/syscall-filter.conf" || fail "the drop-in"
    # A fresh host starts: systemd makes the state and log directories, and no writable path must pre-exist
    # (a missing ReadWritePaths= entry without "-" fails the start with 226/NAMESPACE).
    grep -qx 'StateDirectory=tabfill' "$unit" || fail "StateDirectory=tabfill creates /var/lib/tabfill"
    grep -qx 'LogsDirectory=tabfill' "$unit" || fail "LogsDirectory=tabfill creates /var/log/tabfill"
    grep -qx 'WorkingDirectory=/var/lib/tabfill' "$unit" || fail "the working directory is the state directory"
    if hits=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr ' ' '\n' | grep -v '^-' | grep .); then
      fail "ReadWritePaths= entries that must exist before the start: $hits (prefix them with -)"
    fi
    # Every key known to this systemd (the binary is not installed here: a stand-in takes its place).
    tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
    sed 's#^ExecStart=/usr/bin/tabfill #ExecStart=/bin/true #' "$unit" > "$tmp/tabfill.service"
    warnings=$(systemd-analyze verify --man=no "$tmp/tabfill.service" 2>&1) || { echo "$warnings"; fail "verify"; }
    [ -z "$warnings" ] || { echo "$warnings"; fail "systemd-analyze verify warns"; }
    ;;
  *) fail "unknown check $what" ;;
esac
echo PASS

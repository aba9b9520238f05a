# SPDX-License-Identifier: ISC
# Sourced by .ci/guests: the checker where most of its users run it, a host
# whose cgroup v2 hierarchy systemd makes, on Debian 12's kernel.  The
# guest's checks service runs the checker the ways users do: in scopes with
# CPUQuota= and AllowedCPUs=, in a scope without a limit of its own inside a
# slice that has one, in a plain scope and straight from the service; with
# --expect met and not met, a limit changed in the middle of a check, a
# scope frozen for 3 s, other work in the same scope and a burst allowance;
# quotas 5 % off what cpu.max reads, idle and busy; the scheduled check of
# examples/systemd/ verified, started once and its textfile read; and
# cpuspend-check-monitor on systemd's own accounting of a scope.  With
# CAPTURE=DIR set, the guest's cgroup layouts are captured into DIR for the
# unit tests.

payload_systemd() {
	local dir=$1
	# The units of examples/systemd/ as the package installs them, disabled,
	# and a slice with a limit of its own, apart from the weights' ci.slice.
	install -m 644 examples/systemd/cpuspend-check.slice examples/systemd/cpuspend-check-limit.service \
		examples/systemd/cpuspend-check-limit.timer "$dir/units/lib/"
	printf '[Slice]\nCPUQuota=30%%\n' >"$dir/units/etc/limited.slice"
	{
		printf '#!/bin/bash\n. /ci/lib.sh\ncapture=%s\n' "${CAPTURE:+yes}"
		echo 'mkdir -p /var/lib/prometheus/node-exporter'
		cat <<'CHECKS'
# Each check weighted far above the rest of the guest, and so the rivals
# a case starts on purpose.
scope() { systemd-run --quiet --scope -p CPUWeight=10000 "$@"; }
# Other work beside the check in the same scope: a cpuspend of its own.
beside_other_work() {
	cpuspend -seconds 60 >/dev/null &
	local other=$! status=0
	"$@" || status=$?
	kill "$other"
	return "$status"
}
# A limit raised by systemctl set-property while the check runs.
changed_midway() {
	scope --unit=ci-change -p CPUQuota=50% cpuspend-check-limit --seconds 3 --expect 0.5 --json &
	local pid=$! status=0
	sleep 2
	systemctl set-property --runtime ci-change.scope CPUQuota=100%
	wait "$pid" || status=$?
	return "$status"
}
# A scope frozen for 3 s through its cgroup.freeze while the check runs.
frozen_midway() {
	local dir=/sys/fs/cgroup/system.slice/ci-frozen.scope status=0
	scope --unit=ci-frozen -p CPUQuota=50% cpuspend-check-limit --seconds 2 --expect 0.5 --json &
	local pid=$!
	for _ in $(seq 100); do [ -e "$dir/cgroup.freeze" ] && break; sleep 0.1; done
	sleep 1
	echo 1 >"$dir/cgroup.freeze"
	sleep 3
	echo 0 >"$dir/cgroup.freeze"
	wait "$pid" || status=$?
	return "$status"
}
# The scheduled check's units verified, its service started once as the
# timer would, and the textfile it wrote; the timer stays disabled.
scheduled() {
	local textfile=/var/lib/prometheus/node-exporter/cpuspend-check-limit.prom
	systemd-analyze verify --man=no cpuspend-check-limit.service cpuspend-check-limit.timer ||
		return 3
	echo "verified"
	[ "$(systemctl is-enabled cpuspend-check-limit.timer)" = disabled ] || return 4
	systemctl start cpuspend-check-limit.service || return 5
	journalctl -o cat -u cpuspend-check-limit.service
	echo "--- $textfile"
	cat "$textfile"
}
# A burst allowance on the scope itself, written where systemd leaves it.
with_burst() {
	echo "$1" >"/sys/fs/cgroup$(cut -d: -f3 /proc/self/cgroup)/cpu.max.burst"
	shift
	exec "$@"
}
# The check of $3 s with cpu.max read as $1 while the kernel enforces $2,
# through a file bind-mounted over it in a private mount namespace.
lying_max() {
	local dir
	dir=/sys/fs/cgroup$(cut -d: -f3 /proc/self/cgroup)
	echo "$2 100000" >"$dir/cpu.max"
	echo "$1 100000" >"/run/ci-max.$$"
	exec unshare -m sh -c 'mount --bind "$1" "$2/cpu.max" && shift 2 && exec "$@"' sh \
		"/run/ci-max.$$" "$dir" cpuspend-check-limit --seconds "$3" --json
}
export -f beside_other_work with_burst lying_max
check quota scope -p CPUQuota=50% cpuspend-check-limit --seconds 2 --expect 0.5 --json
check cpuset scope -p AllowedCPUs=0 cpuspend-check-limit --copies 2 --seconds 2 --expect 1 --json
check slice scope --slice=limited cpuspend-check-limit --seconds 2 --expect 300m --json
check plain scope cpuspend-check-limit --copies 2 --seconds 2 --expect 2 --json
check service cpuspend-check-limit --seconds 1 --json
check unexpected scope -p CPUQuota=50% cpuspend-check-limit --seconds 1 --expect 1 --json
check changed changed_midway
check frozen frozen_midway
check shared scope -p CPUQuota=50% bash -c 'beside_other_work cpuspend-check-limit --seconds 2 --expect 0.5 --json'
check burst scope -p CPUQuota=50% bash -c 'with_burst 20000 cpuspend-check-limit --seconds 2 --expect 0.5 --json'
check monitor scope --unit=ci-monitor cpuspend-check-monitor \
	--command 'systemctl show -P CPUUsageNSec ci-monitor.scope' --unit ns --copies 2 --seconds 2 --json
check scheduled scheduled
check contended scope -p AllowedCPUs=0 bash -c 'beside_other_work cpuspend-check-limit --seconds 2 --json'
# The resolution, as cpu.max is read on cgroup v2 and this kernel
# throttles: true, 5 % looser and 5 % tighter at the default, idle and with
# every CPU busy with other work, once each.  How finely longer checks tell
# is the same judgement, which the host's 15-s cases show.
for load in idle busy; do
	if [ "$load" = busy ]; then
		systemd-run --quiet --unit=ci-busy0 -p CPUWeight=10000 cpuspend -seconds 3600
		systemd-run --quiet --unit=ci-busy1 -p CPUWeight=10000 cpuspend -seconds 3600
	fi
	check "lying-$load-true" scope -p CPUQuota=50% bash -c 'lying_max 50000 50000 5'
	check "lying-$load-looser" scope -p CPUQuota=50% bash -c 'lying_max 50000 52500 5'
	check "lying-$load-tighter" scope -p CPUQuota=50% bash -c 'lying_max 50000 47500 5'
	[ "$load" = idle ] || systemctl stop ci-busy0 ci-busy1
done
if [ "$capture" = yes ]; then
	mkdir -p /capture
	scope capture /capture/v2-systemd-scope
	scope --slice=limited capture /capture/v2-systemd-slice
	scope -p AllowedCPUs=0 capture /capture/v2-systemd-cpuset
	scope -p CPUQuota=50% bash -c 'with_burst 20000 capture /capture/v2-systemd-burst'
	# In a cgroup namespace of its own, with the host's mount: the
	# namespace's root lies below the mount's, which reads "/../..".
	systemd-run --quiet --scope unshare -C capture /capture/v2-namespace-unmounted
	# In a cgroup namespace with a mount of its own, then moved from outside
	# to the root cgroup, above the namespace's: its path begins with "/..".
	systemd-run --quiet --scope unshare -C -m sh -c 'umount /sys/fs/cgroup &&
		mount -t cgroup2 cgroup2 /sys/fs/cgroup && sleep 3 && exec capture /capture/v2-outside' &
	sleep 1
	echo $! >/sys/fs/cgroup/cgroup.procs
	wait
	echo "=== capture"
	cd /capture && find . -type f | sort | while read -r f; do echo "@@ $f"; cat "$f"; done
	echo "=== end capture"
fi
CHECKS
	} >"$dir/checks/systemd-host"
}

verify_systemd_host() {
	local out=$work/host/out report
	expect_json "$out" <<'TABLE'
quota|0|r["verdict"] == "ok" and r["limit"]["cpus"] == 0.5 and re.fullmatch(r"/sys/fs/cgroup/system\.slice/run-.*\.scope/cpu\.max", r["limit"]["source"])
cpuset|0|r["verdict"] == "ok" and r["allowed_cpus"] == 1
slice|0|r["verdict"] == "ok" and r["limit"]["cpus"] == 0.3 and r["limit"]["source"] == "/sys/fs/cgroup/limited.slice/cpu.max"
plain|0|r["verdict"] == "ok" and r["limit"] is None
service|0|r["verdict"] == "ok" and r["cgroup"]["version"] == 2 and r["cgroup"]["path"] == "/system.slice/ci-checks.service"
unexpected|1|r["verdict"] == "unexpected-limit" and r["limit_cpus"] == 0.5 and r["expected_limit_cpus"] == 1
changed|1|r["verdict"] == "limit-changed" and r["limit_cpus"] == 0.5 and r["limit_cpus_after"] == 1
frozen|1|r["verdict"] == "slower-not-throttled" and r["slow"]["largest"] == "stopped or blocked" and 2.5 <= r["slow"]["stopped_or_blocked_seconds"] < 3.5
shared|0|r["verdict"] == "ok" and r["other_work_cpu_seconds"] > 0
burst|0|r["verdict"] == "ok" and r["limit"]["burst_us"] == 20000
monitor|0|r["verdict"] == "accurate" and r["source"] == "command" and r["command"] == "systemctl show -P CPUUsageNSec ci-monitor.scope"
contended|1|r["verdict"] == "slower-not-throttled" and r["slow"]["largest"] == "other work in the cgroup"
TABLE

	echo "--- the resolution: cpu.max read as one quota while the kernel enforces another"
	for name in $(sed -n 's/^=== begin \(lying-[a-z0-9-]*\): .*/\1/p' "$out"); do
		case $name in
		*-true*) want=ok enforced=50000 ;;
		*-looser*) want=faster enforced=52500 ;;
		*-tighter*) want=slower-over-throttled enforced=47500 ;;
		esac
		sed -n "/^=== begin $name: /,/^=== end $name /p" "$out" >"$work/lying"
		got=$(.ci/lying-verdict "$work/lying" 50000 "$enforced" "$want") ||
			fail "$name: $got, not $want"
		echo "$name: $got"
	done

	echo "--- the scheduled check: its units verified, its textfile written and sound"
	report=$(sed -n '/^=== begin scheduled: /,/^=== end scheduled /p' "$out")
	grep -q '^=== end scheduled status 0$' <<<"$report" || fail "the scheduled check failed"
	grep -q '^verified$' <<<"$report" || fail "systemd-analyze verify found fault with the units"
	sed -n '/^--- /,/^=== end/p' <<<"$report" | sed '1d;$d' >"$work/scheduled.prom"
	promtool check metrics <"$work/scheduled.prom" || fail "the scheduled check's textfile does not parse"
	grep -q '^cpuspend_limit_check_ok{node="cpuspend-ci"} 1$' "$work/scheduled.prom" ||
		fail "the scheduled check's textfile does not say the limit held"
	grep -q '^cpuspend_limit_check_expected_limit_cpus{node="cpuspend-ci"} 0.5$' "$work/scheduled.prom" ||
		fail "the scheduled check was not given the slice's limit"
	echo "the timer's service ran once and wrote a textfile promtool reads"

	if [ -n "${CAPTURE:-}" ]; then
		extract_captures "$out" "$CAPTURE"
	fi
}

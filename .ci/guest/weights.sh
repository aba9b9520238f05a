# SPDX-License-Identifier: ISC
# Sourced by .ci/guests: the request and the weights on cgroup v2, under
# both schedulers.  On each kernel, in a slice of their own on CPU 0, a
# scope of CPUWeight=100 runs the check beside a busy scope of CPUWeight=300:
# a request of 0.2 holds, one of 0.5 does not, the check's weight read as
# 300 from a file bind-mounted over it is share-not-held, and with the
# sibling idle the share is not tested.  On 6.1, with its two CPUs, first
# two scopes of CPUWeight=100, the rival busy with two tasks: 10 checks, no
# false alarm of the floor.  On the image's own 6.12, Debian 13's runc and
# crun: the weight each runtime, run from a bundle, and systemd write for
# a number of shares; then podman with each runtime: a container of
# --cpu-shares 1024 on CPU 0 beside a service of the default weight in
# machine.slice, and the same with --cgroup-conf cpu.weight=100.  With
# CAPTURE=DIR set, the weights the runtimes and systemd wrote go to
# DIR/weights.txt, for the unit tests.

# What both kernels run: the check's scope beside a sibling of three times
# its weight, and idle.
weights_common() {
	cat <<'CHECKS'
# The check's scope, in a slice of its own on CPU 0, and its busy sibling.
weighed() { systemd-run --quiet --scope --slice=ci-weigh -p CPUWeight=100 -p AllowedCPUs=0 "$@"; }
rival() {
	systemd-run --quiet --unit=ci-rival --slice="$1" -p AllowedCPUs=0 ${2:+-p CPUWeight=$2} \
		/usr/local/bin/cpuspend -seconds 3600
	sleep 1
}
# Runs the rest with the cgroup's cpu.weight read as $1, the kernel's kept.
lying() {
	echo "$1" >/run/ci-weight
	shift
	exec unshare -m sh -c 'mount --bind /run/ci-weight "/sys/fs/cgroup$(cut -d: -f3 /proc/self/cgroup)/cpu.weight" &&
		exec "$@"' sh "$@"
}
export -f lying
rival ci-weigh 300
check held weighed cpuspend-check-limit --seconds 1 --request 0.2 --json
check short weighed cpuspend-check-limit --seconds 1 --request 0.5 --json
check lying weighed bash -c 'lying 300 cpuspend-check-limit --seconds 1 --request 0.2 --json'
systemctl stop ci-rival.service
check idle weighed cpuspend-check-limit --seconds 1 --request 0.5 --json
CHECKS
}

payload_weights() {
	{
		printf '#!/bin/bash\n. /ci/lib.sh\n'
		cat <<'CHECKS'
# Two scopes of CPUWeight=100 on two CPUs, the rival busy with two tasks:
# the kernel weighs each CPU apart, and no check may read a false alarm.
systemd-run --quiet --unit=ci-rival --slice=ci-floor -p CPUWeight=100 \
	sh -c '/usr/local/bin/cpuspend -seconds 3600 & exec /usr/local/bin/cpuspend -seconds 3600'
sleep 1
for run in $(seq 10); do
	check "floor-$run" systemd-run --quiet --scope --slice=ci-floor -p CPUWeight=100 \
		cpuspend-check-limit --seconds 2 --json --request 0.3
done
systemctl stop ci-rival.service
CHECKS
		weights_common
	} >"$1/checks/weights-host"
	{
		printf '#!/bin/bash\n. /ci/lib.sh\n'
		weights_common
		cat <<'CHECKS'
echo "=== runc $(runc --version | head -1), crun $(crun --version | head -1), podman $(podman --version)"
# What the containers run: the static programs and busybox, nothing else.
mkdir -p /opt/image/usr/bin /opt/image/bin
cp /ci/bin/cpuspend /ci/bin/cpuspend-check-limit /opt/image/usr/bin/
cp /bin/busybox /opt/image/bin/busybox
for tool in cat sh sleep; do ln -s busybox "/opt/image/bin/$tool"; done
tar -C /opt/image -c . | podman import -q - localhost/cpuspend-static >/dev/null
run() { podman run --network none --pull never "$@"; }
# What each runtime writes for the shares given, read from outside: the
# container's cgroup's weight and its parent's, since a runtime may run
# the container in a child of the cgroup it weighs.  The runtimes run
# straight from a bundle, as podman runs them: under systemd's cgroup
# manager, in machine.slice, the shares in its configuration.
echo "=== weights"
mkdir -p /run/ci-bundle /opt/image/proc /opt/image/dev
for runtime in runc crun; do
	for shares in 2 100 512 1024 3072 262144; do
		id=ci-$runtime-$shares
		cat >/run/ci-bundle/config.json <<CONFIG
{"ociVersion": "1.0.2",
 "process": {"terminal": false, "user": {"uid": 0, "gid": 0}, "args": ["/bin/sleep", "600"],
  "env": ["PATH=/bin"], "cwd": "/"},
 "root": {"path": "/opt/image"},
 "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"},
  {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755"]}],
 "linux": {"cgroupsPath": "machine.slice:ci:$id", "resources": {"cpu": {"shares": $shares}},
  "namespaces": [{"type": "pid"}, {"type": "mount"}, {"type": "ipc"}, {"type": "uts"}]}}
CONFIG
		"$runtime" --systemd-cgroup run -d --bundle /run/ci-bundle "$id" </dev/null >/dev/null
		pid=$("$runtime" state "$id" | sed -n 's/.*"pid" *: *\([0-9]*\).*/\1/p')
		dir=/sys/fs/cgroup$(cut -d: -f3 "/proc/$pid/cgroup")
		echo "$runtime $shares $(cat "$dir/cpu.weight") $(cat "$(dirname "$dir")/cpu.weight")"
		"$runtime" delete -f "$id"
	done
done
for shares in 2 100 512 1024 3072 262144; do
	weight=$(systemd-run --quiet --scope -p CPUShares="$shares" sh -c \
		'cat "/sys/fs/cgroup$(cut -d: -f3 /proc/self/cgroup)/cpu.weight"' 2>/dev/null) || weight=none
	echo "systemd $shares $weight -"
done
echo "=== end weights"
rival machine.slice
# A check of the request $1 in a container on CPU 0 with the options that follow.
container() {
	local request=$1
	shift
	run --rm --cpuset-cpus 0 "$@" localhost/cpuspend-static /usr/bin/cpuspend-check-limit \
		--seconds 1 --json --request "$request"
}
check runc container 1 --runtime runc --cpu-shares 1024
check crun container 1 --runtime crun --cpu-shares 1024
check runc-host container 1 --runtime runc --cpu-shares 1024 --cgroupns host
check weight100 container 0.5 --runtime runc --cgroup-conf cpu.weight=100
systemctl stop ci-rival.service
CHECKS
	} >"$1/checks/weights-own"
}

# The scopes beside a sibling of three times the weight, on the console $1.
weights_held() {
	expect_json "$1" <<'TABLE'
held|0|r["verdict"] == "ok" and r["share"]["tested"] and abs(r["got_cpus"] - 0.25) < 0.05 and abs(r["share"]["entitled_cpus"] - 0.25) < 0.05 and r["weights"][0]["weight"] == 100
short|1|r["verdict"] == "request-not-held" and r["share"]["tested"] and 0.2 <= r["share"]["entitled_cpus"] < 0.3 and 0.2 <= r["got_cpus"] < 0.3
lying|1|r["verdict"] == "share-not-held" and r["share"]["favoured"]["cgroup"] == "/sys/fs/cgroup/ci.slice/ci-weigh.slice/ci-rival.service" and r["share"]["favoured"]["weight"] == 300 and 0.6 <= r["share"]["favoured"]["got_cpus"] < 0.8 and 0.4 <= r["share"]["favoured"]["entitled_cpus"] < 0.6
idle|0|r["verdict"] == "ok" and not r["share"]["tested"] and r["share"]["untested"]
TABLE
}

verify_weights_host() {
	local host=$work/host/out run
	weights_held "$host"
	echo "--- the floor on two CPUs under 6.1: scopes of CPUWeight=100, the rival busy with two tasks"
	for run in $(seq 10); do
		report_of "$host" "floor-$run" 0
		/usr/bin/python3 -c '
import json, sys
r = json.load(open(sys.argv[1])); s = r["share"]
print(sys.argv[2] + ":", r["verdict"], "got %.3f floor %s fluid %s" % (r["got_cpus"],
      s["floor_cpus"] and round(s["floor_cpus"], 3), s["entitled_cpus"] and round(s["entitled_cpus"], 3)),
      "|", s["floor_from"] or s["not_weighed"] or "")' "$work/report.json" "floor-$run"
		json_check "$work/report.json" 'r["verdict"] == "ok"'
	done
}

verify_weights_own() {
	local own=$work/own/out who shares mine parent want
	weights_held "$own"
	echo "--- podman with Debian 13's runtimes: the weights written, and the copies beside a sibling of weight 100"
	sed -n '/^=== weights$/,/^=== end weights$/p' "$own" | sed '1d;$d' | tee "$work/written"
	[ -s "$work/written" ] || fail "no weights written came back"
	# Each runtime's weights are what the linear conversion gives, systemd's
	# what its own gives; the checker tells which in the containers' reports.
	while read -r who shares mine parent; do
		case $who in
		runc | crun) want=$(awk -v s="$shares" 'BEGIN { if (s <= 2) print 1; else if (s >= 262144) print 10000; else print 1 + int((s - 2) * 9999 / 262142) }') ;;
		systemd) [ "$mine" != none ] || continue
			want=$(awk -v s="$shares" 'BEGIN { w = int(s * 100 / 1024); print (w < 1 ? 1 : (w > 10000 ? 10000 : w)) }') ;;
		esac
		[ "$mine" = "$want" ] || [ "$parent" = "$want" ] ||
			fail "$who wrote $mine (its parent $parent) for $shares shares, not the $want expected"
	done <"$work/written"
	[ -z "${CAPTURE:-}" ] || cp "$work/written" "$CAPTURE/weights.txt"
	expect_json "$own" <<'TABLE'
runc|1|r["verdict"] == "request-not-held" and r["weights"][0]["weight"] == 39 and r["conversion"]["matches"] == ["linear"] and abs(r["got_cpus"] - 39 / 139) < 0.06
crun|1|r["verdict"] == "request-not-held" and r["conversion"]["weight"] in (39, 100)
runc-host|1|r["verdict"] in ("request-not-held", "share-not-held") and r["weights"][0]["weight"] == 39
weight100|0|r["verdict"] == "ok" and r["weights"][0]["weight"] == 100 and abs(r["got_cpus"] - 0.5) < 0.08
TABLE
}

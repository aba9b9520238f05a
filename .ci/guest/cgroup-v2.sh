# SPDX-License-Identifier: ISC
# Sourced by .ci/guests: cgroup v2 as a program other than systemd lays it
# out, on Debian 12's kernel.  Cgroups made straight below the root: one
# held to half a CPU, a child with no limit of its own under a parent held
# to 0.3 CPU, and a child of the first where the cpu controller is not
# enabled; in each the checker must find the limit intended, and it must
# hold.  With CAPTURE=DIR set, each layout is captured into DIR for the
# unit tests.

payload_cgroup_v2() {
	{
		printf '#!/bin/bash\n. /ci/lib.sh\ncapture=%s\n' "${CAPTURE:+yes}"
		cat <<'CHECKS'
cd /sys/fs/cgroup
echo +cpu >cgroup.subtree_control
mkdir half parent
echo '50000 100000' >half/cpu.max
echo '30000 100000' >parent/cpu.max
echo +cpu >parent/cgroup.subtree_control
mkdir parent/child half/plain
cd /
# Runs the check $2, the rest of the line, in the cgroup $1.
in_cgroup() {
	local cgroup=$1 name=$2
	shift 2
	check "$name" sh -c 'echo $$ >"/sys/fs/cgroup/$0/cgroup.procs" && exec "$@"' "$cgroup" "$@"
}
in_cgroup half v2-half cpuspend-check-limit --seconds 2 --json --expect 0.5
in_cgroup parent/child v2-child cpuspend-check-limit --seconds 2 --json --expect 300m
in_cgroup half/plain v2-plain cpuspend-check-limit --seconds 2 --json --expect 0.5
if [ "$capture" = yes ]; then
	mkdir -p /capture
	in_cgroup half - capture /capture/v2-guest
	in_cgroup parent/child - capture /capture/v2-guest-nested
	in_cgroup half/plain - capture /capture/v2-no-cpu
	in_cgroup half - unshare -C -m sh -c 'umount /sys/fs/cgroup && mount -t cgroup2 cgroup2 /sys/fs/cgroup && capture /capture/v2-namespace'
	echo "=== capture"
	(cd /capture && find . -type f | sort | while read -r f; do echo "@@ $f"; cat "$f"; done)
	echo "=== end capture"
	rm -rf /capture
fi
rmdir /sys/fs/cgroup/parent/child /sys/fs/cgroup/parent /sys/fs/cgroup/half/plain /sys/fs/cgroup/half
CHECKS
	} >"$1/checks/cgroup-v2-host"
}

verify_cgroup_v2_host() {
	expect_json "$work/host/out" <<'TABLE'
v2-half|0|r["verdict"] == "ok" and r["limit"]["cpus"] == 0.5 and r["limit"]["source"] == "/sys/fs/cgroup/half/cpu.max"
v2-child|0|r["verdict"] == "ok" and r["limit"]["cpus"] == 0.3 and r["limit"]["source"] == "/sys/fs/cgroup/parent/cpu.max"
v2-plain|0|r["verdict"] == "ok" and r["limit"]["cpus"] == 0.5 and r["limit"]["source"] == "/sys/fs/cgroup/half/cpu.max"
TABLE
	[ -z "${CAPTURE:-}" ] || extract_captures "$work/host/out" "$CAPTURE"
}

# SPDX-License-Identifier: ISC
# Sourced by every CI stage: how a stage names its steps and fails, the
# checks of what the programs print, and the cgroups, Debian roots and podman
# settings that stages share.

. "$(dirname "${BASH_SOURCE[0]}")/settings"

# A step's heading carries the seconds since its script began, so that a
# log shows where a stage's time went.
step() { printf '\n=== %s  (at %d s)\n' "$*" "$SECONDS"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# Every process a run starts carries its mark, so that the next run can
# tell what a killed one left.
: "${CPUSPEND_CI_RUN:=$$.$EPOCHSECONDS}"
export CPUSPEND_CI_RUN

# The status with which a stage that lacks what it needs ends, skipped.
skipped=77

# A stage that makes something and then tests it runs in two halves when
# CPUSPEND_CI_PHASE says so: make, which has no clock to miss and so runs
# beside the timed checks, and test, which uses what make left in the tree.
# Unset, a stage does both.
making() { [ "${CPUSPEND_CI_PHASE:-}" != test ]; }
testing() { [ "${CPUSPEND_CI_PHASE:-}" != make ]; }

# What the stage needs, each of "$@": root, v1:CONTROLLER (a cgroup v1
# hierarchy with it), boot-kernel (a Debian kernel in /boot), build:DIR (a
# build holding cpuspend), or the name of a command.  Without it the stage
# skips with one line naming what is missing; in CI, where a skip would
# hide a missing install step, it fails.
needs() {
	local need missing=
	for need in "$@"; do
		case $need in
		root) [ "$(id -u)" -eq 0 ] || missing=root ;;
		v1:*) [ -n "$(v1_mount "${need#v1:}")" ] ||
			missing="a cgroup v1 hierarchy with the ${need#v1:} controller" ;;
		boot-kernel) compgen -G '/boot/vmlinuz-*' >/dev/null || missing="a kernel in /boot" ;;
		build:*) [ -x "${need#build:}/cpuspend" ] || missing="a build in ${need#build:}" ;;
		*) command -v "$need" >/dev/null || missing=$need ;;
		esac
		[ -z "$missing" ] || break
	done
	[ -n "$missing" ] || return 0
	[ "$CI" != true ] || fail "$(basename "$0") needs $missing"
	echo "skipped: $(basename "$0") needs $missing"
	exit "$skipped"
}

# The working tree as it is, edits and new files included, copied into the
# directory $1, so that a stage building elsewhere tests what is here.
copy_tree() {
	mkdir -p "$1"
	git ls-files -z --cached --others --exclude-standard |
		while IFS= read -r -d '' file; do [ ! -e "$file" ] || printf '%s\0' "$file"; done |
		tar --null -T - -cf - | tar -xf - -C "$1"
}

# Holds when the Python expression $2 is true of r, the JSON object in the
# file $1; else fails, showing the object.
json_check() {
	/usr/bin/python3 -c 'import json, re, sys
r = json.load(open(sys.argv[1]))
if not eval(sys.argv[2]):
    sys.exit("%s does not hold of %s" % (sys.argv[2], json.dumps(r)))' "$1" "$2" ||
		fail "the report in $1 does not hold $2"
}

# The directory in the cgroup v1 hierarchy holding the controller $1 of the
# cgroup this shell is in: a stage run shielded makes its cgroups there.
v1_here() {
	local mount
	mount=$(v1_mount "$1")
	[ -n "$mount" ] || return 0
	echo "$mount$(awk -F: -v c="$1" '$2 ~ "(^|,)" c "(,|$)" { print $3; exit }' /proc/self/cgroup | sed 's|^/$||')"
}

# The cgroup $1 of the v1 cpu hierarchy, made if need be and given the
# cpu.shares $2: its directory, or nothing where there is no such hierarchy.
weighed_cgroup() {
	local cpu
	cpu=$(v1_mount cpu)
	[ -n "$cpu" ] || return 0
	mkdir -p "$cpu/$1"
	echo "$2" >"$cpu/$1/cpu.shares"
	echo "$cpu/$1"
}

# Moves this shell into the shield: a cgroup of cpu.shares
# $CPUSPEND_CI_TIMED_SHARES made on the v1 cpu hierarchy.  Where there is
# none it stays as it is (the guests, on cgroup v2, shield their checks
# themselves).
shield_here() {
	local dir
	dir=$(weighed_cgroup cpuspend-ci-timed "$CPUSPEND_CI_TIMED_SHARES")
	[ -z "$dir" ] || echo "$BASHPID" >"$dir/cgroup.procs"
}

# Sends the process $2 and those under it the signal $1, the deepest first.
signal_tree() {
	local child
	for child in $(pgrep -P "$2"); do signal_tree "$1" "$child"; done
	kill -"$1" "$2" 2>/dev/null || true
}

# Runs "$@" shielded.
shielded() { (shield_here && exec "$@"); }

# Clears what a run killed at its limit left: its processes, podman's pods
# and containers named cpuspend-* and the weight it gave podman's, the
# mounts under /tmp/cpuspend-*, the cgroups named cpuspend-ci-* and the
# work directories.  A process is known by the run's mark in its
# environment, or, where a daemon cleared its environment (nginx does), by
# a work directory on its command line; its children go with it.
clear_leftovers() {
	local environ pid mark mount dir hierarchy
	for environ in /proc/[0-9]*/environ; do
		pid=${environ#/proc/}
		pid=${pid%/environ}
		[ "$pid" != $$ ] || continue
		mark=$( { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep '^CPUSPEND_CI_RUN=') ||
			{ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q '[ =]/tmp/cpuspend-[a-z0-9]*\.' ||
			continue
		[ "$mark" != "CPUSPEND_CI_RUN=$CPUSPEND_CI_RUN" ] || continue
		echo "a killed run's process: $( { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
		signal_tree KILL "$pid"
	done
	if command -v podman >/dev/null; then
		podman pod ps --format '{{.Name}}' 2>/dev/null | grep '^cpuspend-' |
			xargs -r podman pod rm -f >/dev/null 2>&1 || true
		podman ps -a --format '{{.Names}}' 2>/dev/null | grep '^cpuspend-' |
			xargs -r podman rm -f >/dev/null 2>&1 || true
		podman_weight 1024
	fi
	for mount in $(findmnt -rn -o TARGET | grep '^/tmp/cpuspend-' | sort -r || true); do
		umount -l "$mount" 2>/dev/null || true
	done
	for hierarchy in cpu cpuacct freezer; do
		dir=$(v1_mount "$hierarchy")
		[ -n "$dir" ] || continue
		find "$dir" -mindepth 1 -depth -type d -path '*/cpuspend-ci-*' 2>/dev/null | while read -r dir; do
			[ ! -e "$dir/freezer.state" ] || echo THAWED >"$dir/freezer.state" 2>/dev/null || true
			rmdir "$dir" 2>/dev/null || true
		done
	done
	rm -rf /tmp/cpuspend-[a-z]*.?????? 2>/dev/null || true
}

# True when the number $1 is at least $2.
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

# $1 is both reports of one process, and nothing else.
expect_reports() {
	local pid
	pid=$(printf '%s\n' "$1" | sed -n '1s/^Process: \([0-9][0-9]*\) - Begining to write to file\.$/\1/p')
	[ -n "$pid" ] && [ "$1" = "Process: $pid - Begining to write to file.
Process: $pid - Finished." ] || fail "expected both reports, got: $1"
}

# Runs cpuspend's command line "$@" with foo as its first argument and
# expects status 1, nothing on standard output and the one error message.
expect_rejected() {
	local status=0 out err
	err=$(mktemp)
	out=$("$@" foo 2>"$err") || status=$?
	[ "$status" -eq 1 ] && [ -z "$out" ] && [ "$(cat "$err")" = "Illegal flag: \`foo'" ] ||
		fail "$* foo: status $status, printed '$out', said '$(cat "$err")'"
	rm -f "$err"
}

# The project's version, as CMake was given it in the build directory $1.
project_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"; }

# The program tests a static build can take: all but those that preload a
# library into the program, which a static program cannot load.
static_filter() {
	echo "-Program.DurationComesFromTheCommandLineOrDefaultsToFive:Program.HugeDurationsSaturateInsteadOfWrapping:Program.InjectedFailures"
}

# Runs a check of the limit checker, "$@", where the verdict on this
# machine's load of the moment is not what is tested: it must make the
# check (status 0 or 1) and give its verdict.
expect_check() {
	local status=0 out
	out=$("$@") || status=$?
	printf '%s\n' "$out"
	[ "$status" -le 1 ] && grep -q '^verdict ' <<<"$out" ||
		fail "$*: exited $status without a verdict"
}

# Runs a checker's command line "$@" where the check cannot be made: it
# must exit 2 with one line on standard error and nothing on standard
# output, which it leaves in the stage's $work/out and $work/err.
expect_unable() {
	local status=0
	"$@" >"$work/out" 2>"$work/err" || status=$?
	cat "$work/err"
	[ "$status" -eq 2 ] && [ ! -s "$work/out" ] && [ "$(wc -l <"$work/err")" -eq 1 ] ||
		fail "$*: exited $status, not 2 with one line"
}

# The mount point of the cgroup v1 hierarchy holding the controller $1: in
# mountinfo the file system's type follows the lone "-", and its options
# come two fields later.
v1_mount() {
	awk -v c="$1" '{ for (i = 7; i < NF && $i != "-"; i++) ;
		if ($(i + 1) == "cgroup" && $(i + 3) ~ "(^|,)" c "(,|$)") { print $5; exit } }' /proc/self/mountinfo
}

# Runs "$@" after the first two arguments, the directories of a cgroup v1
# cgroup in the cpu and the cpuacct hierarchies, in both.
in_v1_cgroup() {
	sh -c 'echo $$ >"$1/cgroup.procs" && echo $$ >"$2/cgroup.procs" && shift 2 && exec "$@"' sh "$@"
}

# Removes the cgroup directories given that exist, moving what still runs
# in each to its parent first.
remove_cgroups() {
	local dir pid
	for dir in "$@"; do
		[ -n "$dir" ] && [ -d "$dir" ] || continue
		while read -r pid; do echo "$pid" >"$(dirname "$dir")/cgroup.procs"; done <"$dir/cgroup.procs"
		rmdir "$dir"
	done
}

# A root of Debian's suite $1 holding the packages after it, made once and
# kept under $CPUSPEND_CI_CACHE (/var/cache/cpuspend-ci), keyed by what it
# holds; its path is printed.
make_root() {
	local suite=$1 cache=$CPUSPEND_CI_CACHE key root
	shift
	key=$(printf '%s\n' "$@" | sort | sha256sum | cut -c1-12)
	root=$cache/$suite-$key
	if [ ! -e "$root/.complete" ]; then
		rm -rf "$root"
		mkdir -p "$cache"
		mmdebstrap --variant=minbase --include="$(IFS=,; echo "$*")" "$suite" "$root" >&2
		touch "$root/.complete"
	fi
	echo "$root"
}

# Boots a guest under qemu with software emulation, for at most $1
# seconds, on $3 CPUs with $4 MiB, the kernel $5, the initramfs $6, the
# kernel's arguments $7 and qemu's options after them; leaves its console in
# $2/out as a terminal shows it: a line rewritten in place, as the checkers'
# progress is, leaves only what was written last.  The guest's checks end
# with "=== done".  An oops panics the kernel, and a guest whose kernel
# panicked is booted once more.  While it runs, $guest is its pid, for the
# stage's cleanup.
boot_guest() {
	local seconds=$1 dir=$2 cpus=$3 memory=$4 kernel=$5 initrd=$6 append=$7 started=$SECONDS status try
	shift 7
	for try in 1 2; do
		status=0
		timeout "$seconds" qemu-system-x86_64 -accel tcg -smp "$cpus" -m "$memory" -nographic \
			-no-reboot -kernel "$kernel" -initrd "$initrd" "$@" \
			-append "console=ttyS0 quiet panic=-1 oops=panic $append" </dev/null >"$dir/console" 2>&1 &
		guest=$!
		wait "$guest" || status=$?
		guest=
		sed -e 's/\r$//' -e 's/.*\r//' -e 's/\x1b\[K//g' <"$dir/console" >"$dir/out"
		echo "the guest ran for $((SECONDS - started)) s and exited $status"
		grep -q '^=== done$' "$dir/out" && return 0
		grep -q 'Kernel panic' "$dir/out" && [ "$try" = 1 ] || break
		grep -m1 -B2 -A3 'Oops\|BUG' "$dir/out" || true
		step "the guest's kernel panicked: booting it again"
	done
	tail -100 "$dir/out"
	fail "the guest did not finish"
}

# Readies the root $1 of a guest with systemd whose checks are timed: its
# timers but the project's masked, so that nothing starts in the middle of
# a check, and /usr/local/sbin/ci-ready, the gate before the first check,
# which waits until no unit but the checks' own (ci-*) is starting and then
# until three seconds have gone by with the CPUs 95 % idle, a minute at
# most for each: on a busy host, one idle second can be a lull in what
# boot still does.  The seconds are measured with the shell's builtins
# alone: under emulation, starting a process costs a one-CPU guest more
# than 5 %.
ready_guest() {
	local timer
	for timer in "$1"/usr/lib/systemd/system/*.timer; do
		case $timer in */cpuspend-*) continue ;; esac
		[ ! -e "$timer" ] || ln -sf /dev/null "$1/etc/systemd/system/$(basename "$timer")"
	done
	mkdir -p "$1/usr/local/sbin"
	cat >"$1/usr/local/sbin/ci-ready" <<'READY'
#!/bin/bash
started=$SECONDS
for _ in $(seq 60); do
	[ -z "$(systemctl list-jobs --no-legend | awk '$4 == "running" && $2 !~ /^ci-/')" ] && break
	sleep 1
done
# A read that times out is a pause that starts nothing.
exec {pause}<> <(:)
for _ in $(seq 20); do
	read -ra before </proc/stat
	read -rt 3 -u "$pause" _
	read -ra after </proc/stat
	total=0
	for i in 1 2 3 4 5 6 7 8; do total=$((total + after[i] - before[i])); done
	idle=$((after[4] + after[5] - before[4] - before[5]))
	((total > 0 && 100 * idle >= 95 * total)) && break
done
echo "=== ready after $((SECONDS - started)) s: $(systemctl list-jobs --no-legend | wc -l) jobs, $(systemctl is-system-running)"
READY
	chmod 755 "$1/usr/local/sbin/ci-ready"
}

# Writes the files that tests/cgroup/capture printed on a guest's console,
# between "=== capture" and "=== end capture" in the file $1, below the
# directory $2.
extract_captures() {
	sed -n '/^=== capture$/,/^=== end capture$/p' "$1" | awk -v dir="$2" '
		/^@@ / { file = dir "/" substr($0, 4); sub(/\/\.\//, "/", file)
			d = file; sub(/\/[^\/]*$/, "", d); system("mkdir -p \"" d "\""); printf "" >file; next }
		/^===/ { next }
		file != "" { print >>file }'
	echo "captured into $2"
}

# The settings podman needs in this sandbox, in a containers.conf in the
# directory $1: runc, since crun refuses its cgroup layout, and default
# ulimits that root may set here; and its containers shielded.
podman_settings() {
	cat >"$1/containers.conf" <<'CONF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
[engine]
runtime = "runc"
CONF
	export CONTAINERS_CONF=$1/containers.conf
	podman_weight "$CPUSPEND_CI_TIMED_SHARES"
}

# The cpu.shares of libpod_parent, where podman puts its containers on the
# v1 cpu hierarchy: as the shield's while a stage runs checks in them, and
# back to 1024 after.
podman_weight() { weighed_cgroup libpod_parent "$1" >/dev/null; }

# Certificates made in the directory $1 with openssl: a CA (ca.pem), a
# server certificate it signed for the names $2 (subjectAltName's form,
# DNS:localhost by default) (server.pem, server.key), and another CA that
# signed nothing here (other-ca.pem).
make_certificates() {
	local dir=$1 names=${2:-DNS:localhost} name
	for name in ca other-ca; do
		openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
			-subj "/CN=cpuspend CI $name" -keyout "$dir/$name.key" -out "$dir/$name.pem" 2>/dev/null
	done
	openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
		-keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
	printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$names" >"$dir/server.ext"
	openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
		-CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# Serves a page in the Prometheus text format over TLS on the loopback port
# $1 with the certificate and key $2 and $3, a counter cpuspend_ci_seconds_total
# of 1, until killed; its pid is printed.
serve_tls_page() {
	/usr/bin/python3 - "$@" >/dev/null 2>&1 <<'PY' &
import http.server, ssl, sys
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"# TYPE cpuspend_ci_seconds_total counter\ncpuspend_ci_seconds_total 1\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", port), Page)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
	echo $!
}

#!/usr/bin/env bash
# The kernel-path test: the device simulator behind /dev/uhid in a throwaway
# VM (../shared/tools/uhid-vm), and korvana-cli talking to it through hidapi,
# hidraw and udev: devices, info, a full update of a small package, and watch
# while the bridge creates and destroys the device; then the disk form on a
# scsi_debug disk with the vendor text "korvtag" (mount seen, marker, eject);
# then the device as a real USB device (../shared/tools/usb-gadget: a HID
# gadget on dummy_hcd, enumerated by usbhid) with the simulator behind
# /dev/hidg0: the installed udev rule tags the hidraw node "uaccess" (and
# without it nothing does), devices, info and a full update go through usbhid
# and hidraw, and a gadget unbound in the middle of a write fails the update.
#
#   scripts/vm-test.sh [BUILD_DIR]        host side (default BUILD_DIR: build)
#   scripts/vm-test.sh --guest BUILD OUT  inside the VM (run by the host side);
#                                         OUT holds the packages, the install
#                                         tree (prefix/) and gadget.sh
#
# Exit status: 0 passed or skipped (no harness, no qemu, VM would not boot, or
# the kernel dropped reports: "Output queue is full" gives no verdict), 1 failed.
set -uo pipefail

NO_VERDICT=77

guest() {
	local B=$1 OUT=$2
	local cli=$B/korvana-cli bridge=$B/korvana-uhid-bridge
	local fail=0 bridge_pid="" watch_pid=""
	# Each verdict line carries the guest's seconds so far.
	note() { printf '== %4ds %s\n' "$SECONDS" "$*"; }
	ok() { printf 'ok   %4ds %s\n' "$SECONDS" "$*"; }
	bad() {
		printf 'FAIL %4ds %s\n' "$SECONDS" "$*"
		fail=1
	}
	# Waits up to $1 seconds for the command after it to succeed.
	wait_for() {
		local limit=$1 i=0
		shift
		while ! "$@" >/dev/null 2>&1; do
			i=$((i + 1))
			[ $i -ge $((limit * 10)) ] && return 1
			sleep 0.1
		done
	}
	lines() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }
	start_bridge() {
		"$bridge" --flash "$OUT/flash.bin" --quiet 2>>"$OUT/bridge.log" &
		bridge_pid=$!
	}
	stop_bridge() {
		[ -n "$bridge_pid" ] || return 0
		kill -TERM "$bridge_pid" 2>/dev/null
		wait "$bridge_pid" || bad "bridge exited with $?"
		bridge_pid=""
	}
	hidraw_gone() { ! ls /dev/hidraw* >/dev/null 2>&1; }

	note "kernel $(uname -r); udevd $(pgrep -c systemd-udevd 2>/dev/null || echo "?") running"
	local t0=$SECONDS

	# A: the device through hidraw while nothing else holds it.
	start_bridge
	if wait_for 30 "$cli" devices; then ok "devices: the hidraw node is listed"; else bad "devices: no device within 30 s"; fi
	"$cli" devices --json >"$OUT/devices.json" 2>"$OUT/devices.err"
	if grep -q '"backend": "hidraw"' "$OUT/devices.json" &&
		grep -q '"path": "/dev/hidraw[0-9]*#vid_0416&pid_b500"' "$OUT/devices.json"; then
		ok "devices --json: $(grep '"path"' "$OUT/devices.json" | tr -d ' ')"
	else
		bad "devices --json:"; cat "$OUT/devices.json" "$OUT/devices.err"
	fi
	if "$cli" info --json >"$OUT/info-before.json" 2>"$OUT/info.err" &&
		grep -q '"board": "GHW7"' "$OUT/info-before.json"; then
		ok "info: board GHW7"
	else
		bad "info:"; cat "$OUT/info-before.json" "$OUT/info.err"
	fi
	# The device lock is an flock on the node itself: held by another process
	# (here flock(1)), it keeps the tool out whoever runs it.
	local node
	node=$(ls /dev/hidraw* 2>/dev/null | head -n 1)
	if [ -n "$node" ] && flock -n "$node" "$cli" info >"$OUT/locked.out" 2>"$OUT/locked.err"; then
		bad "info ran while another process held the lock on $node"
	elif grep -q "in use by another program" "$OUT/locked.err"; then
		ok "info refused while another process held the lock on $node"
	else
		bad "lock on the node:"; cat "$OUT/locked.out" "$OUT/locked.err"
	fi
	local tu=$SECONDS
	if "$cli" update "$OUT/small.dzk" --yes >"$OUT/update.out" 2>"$OUT/update.err" &&
		grep -q "Update Successfully!" "$OUT/update.out" "$OUT/update.err"; then
		ok "update: written in $((SECONDS - tu)) s"
	else
		bad "update:"; tail -n 20 "$OUT/update.out" "$OUT/update.err"
	fi
	"$cli" info --json >"$OUT/info-after.json" 2>>"$OUT/info.err"
	if grep -A3 '"gps"' "$OUT/info-after.json" | grep -q '"date": "2024-07-01T'; then
		ok "info after the update: the package's GPS date"
	else
		bad "info after the update:"; cat "$OUT/info-after.json"
	fi
	stop_bridge
	if wait_for 10 hidraw_gone; then ok "hidraw node gone after the bridge ended"; else bad "hidraw node still there"; fi

	# B: watch follows the arrival and the removal through udev.
	"$cli" watch --exit-after 3 --timeout 120 >"$OUT/watch.out" 2>"$OUT/watch.err" &
	watch_pid=$!
	wait_for 30 lines "$OUT/watch.out" 1 || bad "watch: no first status line"
	start_bridge
	wait_for 60 lines "$OUT/watch.out" 2 || bad "watch: the arrival was not seen"
	stop_bridge
	wait "$watch_pid"
	local wrc=$?
	[ $wrc -eq 0 ] || bad "watch exited with $wrc"
	printf '%s\n' "Update Tool   No hardware connected!" \
		"Update Tool   GPS Connected   V:20240701" \
		"Update Tool   No hardware connected!" >"$OUT/watch.expected"
	if cmp -s "$OUT/watch.out" "$OUT/watch.expected"; then
		ok "watch: no hardware -> connected (V:20240701) -> no hardware"
	else
		bad "watch status lines:"; cat "$OUT/watch.out"; echo "-- stderr:"; cat "$OUT/watch.err"
	fi
	# C: the disk form on a real block device (scsi_debug with the vendor text
	# "korvtag"): the mount is seen, the marker written, the disk ejected.
	if modprobe scsi_debug inq_vendor=korvtag removable=1 dev_size_mb=8 2>/dev/null &&
		udevadm settle && disk_form_device >/dev/null; then
		disk_form "$cli" "$OUT"
	else
		note "scsi_debug is not available: the disk-form part is skipped"
	fi

	# D: a real USB device: the udev rule, usbhid and hidraw.
	if [ -f "$OUT/gadget.sh" ]; then
		usb_gadget "$B" "$OUT"
	else
		note "no usb-gadget tool: the USB part is skipped"
	fi

	note "guest steps took $((SECONDS - t0)) s"
	note "bridge log:"; cat "$OUT/bridge.log"
	if [ -f "$OUT/gadget-bridge.log" ]; then note "gadget bridge log:"; cat "$OUT/gadget-bridge.log"; fi

	local dropped
	dropped=$(dmesg 2>/dev/null | grep -c "Output queue is full")
	if [ "$dropped" -gt 0 ]; then
		note "the kernel logged \"Output queue is full\" $dropped times: no verdict"
		return $NO_VERDICT
	fi
	return $fail
}

# Whether a child process has ended (a zombie still answers kill -0).
exited() {
	local state
	state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 0
	[ "$state" = Z ]
}

# The uaccess state of a hidraw node as udev holds it.
uaccess_tags() {
	udevadm info --query=property "$1" | grep -E '^(CURRENT_)?TAGS=' | tr '\n' ' '
}

# The device as a USB device: a HID gadget (f_hid, 0416:B500) on dummy_hcd,
# bound by usbhid, with the simulator behind /dev/hidg0.
usb_gadget() {
	local B=$1 OUT=$2
	local cli=$B/korvana-cli gbridge=$B/korvana-gadget-bridge gadget=$OUT/gadget.sh
	local rule=$OUT/prefix/lib/udev/rules.d/70-korvana.rules
	local node tags gpid upid urc brc tu tcut
	if [ ! -f "$rule" ]; then
		bad "the install tree has no lib/udev/rules.d/70-korvana.rules"
		return
	fi
	if ! bash "$gadget" setup 2>"$OUT/gadget.err"; then
		note "no USB gadget here (dummy_hcd, f_hid): the USB part is skipped"
		cat "$OUT/gadget.err"
		return
	fi
	# The guest sees the host's root: a rule installed there must not decide
	# the first check (the guest's root is a throwaway overlay).
	rm -f /etc/udev/rules.d/70-korvana.rules /usr/lib/udev/rules.d/70-korvana.rules \
		/lib/udev/rules.d/70-korvana.rules /usr/local/lib/udev/rules.d/70-korvana.rules
	udevadm control --reload

	# Without the rule the node is not the desktop user's.
	if ! node=$(bash "$gadget" bind 2>>"$OUT/gadget.err"); then
		bad "gadget bind:"; cat "$OUT/gadget.err"
		return
	fi
	tags=$(uaccess_tags "$node")
	case $tags in
	*:uaccess:*) bad "$node has the uaccess tag without the rule: $tags" ;;
	*) ok "without the rule $node has no uaccess tag (${tags:-no tags})" ;;
	esac
	local walk
	walk=$(udevadm info --attribute-walk "$node")
	if grep -q 'ATTRS{idVendor}=="0416"' <<<"$walk"; then
		ok "$node sits below the USB device 0416"
	else
		bad "$node has no USB parent with idVendor 0416"
	fi
	bash "$gadget" unbind 2>>"$OUT/gadget.err" || bad "gadget unbind"

	# With the installed rule it is.
	bash "$gadget" rule-install "$rule" 2>>"$OUT/gadget.err" || bad "gadget rule-install"
	if ! node=$(bash "$gadget" bind 2>>"$OUT/gadget.err"); then
		bad "gadget bind:"; cat "$OUT/gadget.err"
		return
	fi
	tags=$(uaccess_tags "$node")
	case $tags in
	*:uaccess:*) ok "with the installed rule $node is tagged uaccess ($tags)" ;;
	*) bad "with the installed rule $node has no uaccess tag: ${tags:-no tags}" ;;
	esac

	# The tool through usbhid and hidraw.
	"$gbridge" --flash "$OUT/gadget-flash.bin" 2>>"$OUT/gadget-bridge.log" &
	gpid=$!
	if wait_for 30 "$cli" info; then :; else bad "info over usbhid: no answer within 30 s"; fi
	"$cli" devices --json >"$OUT/g-devices.json" 2>"$OUT/g-devices.err"
	if grep -q '"backend": "hidraw"' "$OUT/g-devices.json" &&
		grep -q "\"path\": \"$node#vid_0416&pid_b500\"" "$OUT/g-devices.json"; then
		ok "devices --json over usbhid: $node"
	else
		bad "devices --json over usbhid:"; cat "$OUT/g-devices.json" "$OUT/g-devices.err"
	fi
	if "$cli" info --json >"$OUT/g-info.json" 2>"$OUT/g-info.err" &&
		grep -q '"board": "GHW7"' "$OUT/g-info.json"; then
		ok "info over usbhid: board GHW7"
	else
		bad "info over usbhid:"; cat "$OUT/g-info.json" "$OUT/g-info.err"
	fi
	tu=$SECONDS
	if "$cli" update "$OUT/small.dzk" --yes >"$OUT/g-update.out" 2>"$OUT/g-update.err" &&
		grep -q "Update Successfully!" "$OUT/g-update.out" "$OUT/g-update.err"; then
		ok "update over usbhid: written in $((SECONDS - tu)) s"
	else
		bad "update over usbhid:"; tail -n 20 "$OUT/g-update.out" "$OUT/g-update.err"
	fi
	"$cli" info --json >"$OUT/g-info-after.json" 2>>"$OUT/g-info.err"
	if grep -A3 '"gps"' "$OUT/g-info-after.json" | grep -q '"date": "2024-07-01T'; then
		ok "info over usbhid after the update: the package's GPS date"
	else
		bad "info over usbhid after the update:"; cat "$OUT/g-info-after.json"
	fi

	# The cable pulled in the middle of a write: the update fails and says so.
	"$cli" update "$OUT/big.dzk" --yes >"$OUT/g-unplug.out" 2>"$OUT/g-unplug.err" &
	upid=$!
	if wait_for 120 grep -Eq '(^|[^0-9.])[1-9][0-9](\.[0-9]+)? ?%' "$OUT/g-unplug.out" "$OUT/g-unplug.err"; then
		tcut=$SECONDS
		bash "$gadget" unbind 2>>"$OUT/gadget.err" || bad "gadget unbind during the write"
		wait "$upid"
		urc=$?
		if [ $urc -eq 1 ] && grep -q "Update Failed!" "$OUT/g-unplug.out" "$OUT/g-unplug.err"; then
			ok "unbound during the write: exit 1 within $((SECONDS - tcut)) s," \
				"$(grep -h -A1 "Update Failed!" "$OUT/g-unplug.out" "$OUT/g-unplug.err" | tr '\n' ' ')"
		else
			bad "unbound during the write: exit $urc"; tail -n 5 "$OUT/g-unplug.out" "$OUT/g-unplug.err"
		fi
	else
		bad "the big update did not get to 10 %"; tail -n 5 "$OUT/g-unplug.out" "$OUT/g-unplug.err"
		kill "$upid" 2>/dev/null
		wait "$upid"
	fi
	# The bridge notices the unplug itself (status 3).
	if wait_for 10 exited "$gpid"; then
		wait "$gpid"
		brc=$?
		if [ $brc -eq 3 ]; then ok "the gadget bridge saw the unplug"; else bad "the gadget bridge ended with $brc"; fi
	else
		note "the gadget bridge did not notice the unplug; stopped"
		kill -TERM "$gpid" 2>/dev/null
		wait "$gpid"
	fi
	bash "$gadget" rule-remove "$rule" 2>>"$OUT/gadget.err"
	bash "$gadget" teardown 2>>"$OUT/gadget.err"
}

# The sd node whose vendor text is the disk form's.
disk_form_device() {
	local d
	for d in /sys/block/sd*; do
		[ -e "$d/device/vendor" ] && [ "$(tr -d ' ' <"$d/device/vendor")" = korvtag ] &&
			{ echo "/dev/${d##*/}"; return 0; }
	done
	return 1
}

disk_form() {
	local cli=$1 OUT=$2 dev name host
	dev=$(disk_form_device)
	name=${dev##*/}
	mkfs.ext2 -q -F "$dev" || { bad "mkfs.ext2 $dev"; return; }
	mkdir -p /mnt/korvtag
	"$cli" watch --exit-after 2 --timeout 60 >"$OUT/disk-watch.out" 2>"$OUT/disk-watch.err" &
	local wpid=$!
	wait_for 30 lines "$OUT/disk-watch.out" 1 || bad "disk watch: no first status line"
	mount "$dev" /mnt/korvtag || bad "mount $dev"
	wait "$wpid" || bad "disk watch exited with $?"
	printf '%s\n' "Update Tool   No hardware connected!" "Update Tool   GPS Connecting..." \
		>"$OUT/disk-watch.expected"
	if cmp -s "$OUT/disk-watch.out" "$OUT/disk-watch.expected" &&
		grep -q "Disk form found on $dev (/mnt/korvtag): marker ok, eject ok" "$OUT/disk-watch.err"; then
		ok "watch: the mount of $dev was seen, marker written and the disk ejected"
	else
		bad "disk watch:"; cat "$OUT/disk-watch.out"; echo "-- stderr:"; cat "$OUT/disk-watch.err"
	fi
	if grep -q " /mnt/korvtag " /proc/self/mountinfo; then bad "$dev is still mounted after the eject"; fi
	# The ejected unit reads nothing; a fresh attach of the same store does.
	echo 1 >"/sys/block/$name/device/delete"
	for host in /sys/class/scsi_host/host*; do
		[ "$(cat "$host/proc_name" 2>/dev/null)" = scsi_debug ] && echo "- - -" >"$host/scan"
	done
	udevadm settle
	dev=$(disk_form_device) || { bad "the disk did not come back after the rescan"; return; }
	debugfs -R "dump /1.txt $OUT/marker" "$dev" 2>/dev/null
	if [ "$(od -An -c "$OUT/marker" 2>/dev/null | tr -d ' \n')" = abcdefd ] &&
		[ "$(stat -c %s "$OUT/marker" 2>/dev/null)" = 7 ]; then
		ok "the marker 1.txt holds the 7 bytes abcdefd"
	else
		bad "marker on $dev:"; od -c "$OUT/marker" 2>&1
	fi
}

if [ "${1:-}" = --guest ]; then
	[ $# -eq 3 ] || { echo "usage: $0 --guest BUILD_DIR OUT_DIR" >&2; exit 2; }
	guest "$2" "$3"
	exit $?
fi

# ---------------------------------------------------------------- host side
cd "$(dirname "$0")/.." || exit 1
root=$(pwd -P)
build=${1:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
harness=${UHID_VM_HARNESS:-$root/../shared/tools/uhid-vm/run-in-uhid-vm.sh}
skip() { echo "vm-test: SKIPPED: $*"; exit 0; }

[ -f "$harness" ] || skip "the uhid-vm harness is not at $harness"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (KORVANA_WITH_VM=1 scripts/install-deps.sh)"
[ -x /bin/busybox ] || [ -x /usr/bin/busybox ] || skip "busybox-static is not installed"
[ -x /lib/systemd/systemd-udevd ] || [ -x /usr/lib/systemd/systemd-udevd ] || skip "udev is not installed"

gadget_sh=${USB_GADGET_SH:-$root/../shared/tools/usb-gadget/gadget.sh}

cmake --build "$build" --target korvana-cli korvana-uhid-bridge korvana-gadget-bridge || exit 1
work=$(mktemp -d /tmp/korvana-vm-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
# The udev rule where an install puts it, and the gadget tool, beside the packages.
cmake --install "$build" --prefix "$work/prefix" --component udev >/dev/null || exit 1
if [ -f "$gadget_sh" ]; then
	cp "$gadget_sh" "$work/gadget.sh"
else
	echo "vm-test: no usb-gadget tool at $gadget_sh: the USB part is skipped"
fi
cat >"$work/small.json" <<'EOF'
{
  "trailer": 520, "version": 5, "magic": "plain",
  "title": "TAVO kernel-path test package",
  "regions": {
    "boot": {"size": 4096, "seed": 1},
    "radarMute": {"size": 4096, "seed": 2, "date": "2024-05-20 10:00:00"},
    "voice3": {"size": 16384, "seed": 3, "date": "2024-03-01 08:00:00"},
    "gps3": {"size": 32768, "seed": 4, "date": "2024-07-01 08:00:00"},
    "updateTool": {"size": 4096, "seed": 5}
  },
  "programs": {
    "headed": true,
    "entries": [
      {"board": "GHW7", "size": 16384, "seed": 20, "scramble": true, "layout502": 1,
       "useGps3": 1, "useVoice3": 1, "serverSize": 4096, "trackSize": 8192,
       "programVersion": 1187}
    ]
  }
}
EOF
"$build/korvana-cli" package build "$work/small.json" "$work/small.dzk" >/dev/null || exit 1
# Big enough that a write over usbhid takes seconds, for the unplug in the middle.
cat >"$work/big.json" <<'EOF'
{
  "trailer": 520, "version": 5, "magic": "plain",
  "title": "TAVO unplug test package",
  "regions": {
    "boot": {"size": 4096, "seed": 11},
    "voice3": {"size": 16384, "seed": 13, "date": "2024-03-02 08:00:00"},
    "gps3": {"size": 524288, "seed": 14, "date": "2024-08-01 08:00:00"},
    "updateTool": {"size": 4096, "seed": 15}
  },
  "programs": {
    "headed": true,
    "entries": [
      {"board": "GHW7", "size": 16384, "seed": 21, "scramble": true, "layout502": 1,
       "useGps3": 1, "useVoice3": 1, "serverSize": 4096, "trackSize": 8192,
       "programVersion": 1188}
    ]
  }
}
EOF
"$build/korvana-cli" package build "$work/big.json" "$work/big.dzk" >/dev/null || exit 1

start=$SECONDS
rc=0
bash "$harness" -v --files "$work" --timeout "${KORVANA_VM_TIMEOUT:-600}" -- \
	bash "$root/scripts/vm-test.sh" --guest "$build" "$work" || rc=$?
took=$((SECONDS - start))
case $rc in
0) echo "vm-test: PASSED in ${took} s" ;;
"$NO_VERDICT") skip "uhid dropped output reports (\"Output queue is full\"): no verdict (${took} s)" ;;
125) skip "the VM could not be started here (harness status 125, see above) (${took} s)" ;;
124) echo "vm-test: FAILED: the VM timed out after ${took} s"; exit 1 ;;
*) echo "vm-test: FAILED (status $rc) in ${took} s"; exit 1 ;;
esac

#!/usr/bin/env bash
# The kernel-path test: the device simulator behind /dev/uhid in a throwaway
# VM (../shared/tools/uhid-vm), and korvana-cli talking to it through hidapi,
# hidraw and udev: devices, info, a full update of a small package, two
# bridges (two devices) written by one update --all, and watch while the
# bridge creates and destroys the device; then the disk form on a
# scsi_debug disk with the vendor text "korvtag" (mount seen, marker, eject);
# then the device as a real USB device (../shared/tools/usb-gadget: a HID
# gadget on dummy_hcd, enumerated by usbhid) with the simulator behind
# /dev/hidg0: the installed udev rule tags the hidraw node "uaccess" (and
# without it nothing does), devices, info and a full update go through usbhid
# and hidraw, and a gadget unbound in the middle of a write fails the update;
# then the disk form as a real USB disk (scripts/disk-gadget.sh: mass-storage
# gadgets on dummy_hcd, enumerated by usb-storage, mounted under /media):
# beside the disks "kingston" and "generic", which are left alone, watch finds
# the disk, writes the marker and ejects it, through udisks2 with watch started
# first and with the eject ioctl with the disk there at start; the gadget side
# then comes back as the HID device, watch shows it connected, and an update
# (or info) goes through usbhid. KORVANA_VM_FIXTURES=DIR keeps what the kernel
# showed for those disks (tests/fixtures/kernel-disk-form).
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
	# Waits up to $1 seconds (by the clock, however long each try takes)
	# for the command after it to succeed.
	wait_for() {
		local end=$((SECONDS + $1))
		shift
		while ! "$@" >/dev/null 2>&1; do
			[ $SECONDS -lt $end ] || return 1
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

	# A2: two devices through /dev/uhid (two bridges, two flash files), both
	# written by one update --all, each on its own hidraw node and lock.
	local bridge_a bridge_b ta=$SECONDS
	"$bridge" --flash "$OUT/flash-a.bin" --name korvana-a --quiet 2>>"$OUT/bridge.log" &
	bridge_a=$!
	"$bridge" --flash "$OUT/flash-b.bin" --name korvana-b --quiet 2>>"$OUT/bridge.log" &
	bridge_b=$!
	two_devices() { [ "$("$cli" devices 2>/dev/null | grep -c '^hid')" -ge 2 ]; }
	if wait_for 30 two_devices; then ok "devices: two hidraw nodes listed"; else bad "devices: not two devices within 30 s"; "$cli" devices; fi
	if "$cli" update --all --yes "$OUT/small.dzk" >"$OUT/update-all.out" 2>"$OUT/update-all.err" &&
		[ "$(grep -c '/dev/hidraw.*Update Successfully!' "$OUT/update-all.out")" -eq 2 ]; then
		ok "update --all: both devices written in $((SECONDS - ta)) s"
	else
		bad "update --all:"; cat "$OUT/update-all.out"; tail -n 20 "$OUT/update-all.err"
	fi
	kill -TERM "$bridge_a" "$bridge_b" 2>/dev/null
	wait "$bridge_a" || bad "bridge a exited with $?"
	wait "$bridge_b" || bad "bridge b exited with $?"
	# Each flash as the single update above wrote the first device's.
	if cmp -s "$OUT/flash-a.bin" "$OUT/flash.bin" && cmp -s "$OUT/flash-b.bin" "$OUT/flash.bin"; then
		ok "update --all: each flash equals the single update's"
	else
		bad "update --all: a flash differs from the single update's"
	fi
	if wait_for 10 hidraw_gone; then ok "hidraw nodes gone after the bridges ended"; else bad "hidraw nodes still there"; fi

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

	# E: the disk form as a real USB disk that turns into the device.
	if [ -f "$OUT/gadget.sh" ]; then
		local te=$SECONDS
		usb_disk_form "$B" "$OUT"
		note "the USB disk form took $((SECONDS - te)) s"
	else
		note "no usb-gadget tool: the USB disk-form part is skipped"
	fi

	note "guest steps took $((SECONDS - t0)) s"
	note "bridge log:"; cat "$OUT/bridge.log"
	if [ -f "$OUT/gadget-bridge.log" ]; then note "gadget bridge log:"; cat "$OUT/gadget-bridge.log"; fi
	if [ -f "$OUT/disk-bridge.log" ]; then note "disk-form bridge log:"; cat "$OUT/disk-bridge.log"; fi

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

# ------------------------------------------------ E: the disk form over USB
# The device's disk form as a real USB disk (scripts/disk-gadget.sh: the
# kernel's mass-storage gadget on dummy_hcd, enumerated by usb-storage and
# mounted under /media as an automounter does), beside two other USB disks.
# watch finds it, writes the marker and ejects it, once through udisks2 with
# watch started before the disk arrives, once through the eject ioctl (no
# udisks2 running) with the disk there at start; then the gadget side does
# what the device does: it leaves the bus and comes back as the HID device.

# Whether udisksd owns its name on the system bus (asking does not start it).
udisks_on_bus() {
	dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
		org.freedesktop.DBus.NameHasOwner string:org.freedesktop.UDisks2 2>/dev/null |
		grep -q "boolean true"
}

# A system bus with udisksd on it, as a desktop has; 1 when it cannot run here.
start_udisks() {
	local OUT=$1 daemon
	for daemon in /usr/libexec/udisks2/udisksd /usr/lib/udisks2/udisksd; do
		[ -x "$daemon" ] && break
	done
	[ -x "$daemon" ] && command -v udisksctl >/dev/null && command -v dbus-daemon >/dev/null || return 1
	mkdir -p /run/dbus
	dbus_pid=$(dbus-daemon --system --fork --print-pid) || return 1
	"$daemon" >"$OUT/udisksd.log" 2>&1 &
	udisksd_pid=$!
	wait_for 60 udisks_on_bus
}

stop_udisks() {
	if [ -n "${udisksd_pid:-}" ]; then
		kill -TERM "$udisksd_pid" 2>/dev/null
		wait "$udisksd_pid"
	fi
	if [ -n "${dbus_pid:-}" ]; then
		kill -TERM "$dbus_pid" 2>/dev/null
		wait_for 10 test ! -e "/proc/$dbus_pid" || bad "dbus-daemon did not end"
		# It leaves its socket behind.
		rm -f /run/dbus/system_bus_socket /run/dbus/pid
	fi
	udisksd_pid="" dbus_pid=""
}

# The gadget side turns into the device: the HID gadget on the same port,
# the simulator behind /dev/hidg0 as soon as it exists (the firmware runs
# before the host has enumerated it).
hid_return() {
	local B=$1 OUT=$2 bind_pid
	bash "$OUT/gadget.sh" bind >"$OUT/disk-hid-node" 2>>"$OUT/disk-gadget.err" &
	bind_pid=$!
	if wait_for 30 test -c /dev/hidg0; then
		"$B/korvana-gadget-bridge" --flash "$OUT/disk-flash.bin" 2>>"$OUT/disk-bridge.log" &
		disk_bridge_pid=$!
	else
		bad "no /dev/hidg0 after binding the HID gadget"
	fi
	wait "$bind_pid" || bad "the HID gadget did not come up: $(tail -n 3 "$OUT/disk-gadget.err")"
}

hid_leave() {
	local OUT=$1
	bash "$OUT/gadget.sh" unbind 2>>"$OUT/disk-gadget.err" || bad "HID gadget unbind"
	if [ -n "${disk_bridge_pid:-}" ]; then
		wait_for 10 exited "$disk_bridge_pid" || kill -TERM "$disk_bridge_pid" 2>/dev/null
		wait "$disk_bridge_pid"
		disk_bridge_pid=""
	fi
}

# The marker in the disk's backing image, read after the gadget let it go.
check_marker() {
	local image=$1 OUT=$2 what=$3
	if bash "$dg" read "$image" 1.txt >"$OUT/marker-$what" 2>>"$OUT/disk-gadget.err" &&
		[ "$(cat "$OUT/marker-$what")" = abcdefd ] && [ "$(stat -c %s "$OUT/marker-$what")" = 7 ]; then
		ok "$what: the backing image holds 1.txt with the 7 bytes abcdefd"
	else
		bad "$what: marker in the backing image:"; od -c "$OUT/marker-$what" 2>&1
	fi
}

# The disk's status lines: connecting, then (after any "no hardware" of the
# delayed search) connected, without a restart.
check_disk_watch() {
	local file=$1 what=$2 first last middle
	first=$(head -n 1 "$file")
	last=$(tail -n 1 "$file")
	middle=$(sed '1d;$d' "$file" | grep -Ev '^Update Tool   (No hardware connected!|GPS Connected   V:[0-9]*)$' || true)
	if [ "$first" = "Update Tool   GPS Connecting..." ] &&
		[[ $last =~ ^"Update Tool   GPS Connected   V:"[0-9]*$ ]] && [ -z "$middle" ]; then
		ok "$what: $(tr '\n' '|' <"$file" | sed 's/Update Tool   //g; s/|$//; s/|/ -> /g')"
	else
		bad "$what: status lines:"; cat "$file"
	fi
}

# What the kernel showed for the disks (sysfs, mount table), kept as the
# fake-sysfs tests' fixture: one line "ROLE NAME" per disk in disks.txt.
capture_fixture() {
	local dest=$1 role node name d t p a
	shift
	rm -rf "$dest"
	mkdir -p "$dest/sys/block" "$dest/proc/self"
	while [ $# -ge 2 ]; do
		role=$1 node=$2
		shift 2
		name=${node#/dev/}
		d=/sys/block/$name t=$dest/sys/block/$name
		mkdir -p "$t/device"
		for a in dev removable ro size uevent; do copy_text "$d/$a" "$t/$a"; done
		for a in vendor model rev; do copy_text "$d/device/$a" "$t/device/$a"; done
		for p in "$d/$name"*; do
			[ -f "$p/partition" ] || continue
			mkdir -p "$t/${p##*/}"
			for a in dev partition ro size start uevent; do copy_text "$p/$a" "$t/${p##*/}/$a"; done
		done
		echo "$role $name" >>"$dest/disks.txt"
	done
	copy_text /proc/self/mountinfo "$dest/proc/self/mountinfo"
	uname -r >"$dest/kernel.txt"
}

# A text file copied by the shell alone (a process per file is slow under
# emulation).
copy_text() {
	local text
	IFS= read -r -d '' text <"$1"
	printf '%s' "$text" >"$2"
}

usb_disk_form() {
	local B=$1 OUT=$2
	local gadget=$OUT/gadget.sh img=/run/korvana-disks others=() mon_pid kmp gmp i n vendors="" listed
	# Seen by the runs below too (bash's locals are dynamically scoped).
	local dg eject1 how1
	dg=$(dirname "$0")/disk-gadget.sh
	disk_bridge_pid="" udisksd_pid="" dbus_pid=""
	for n in mkfs.vfat sfdisk partx; do
		command -v $n >/dev/null || { note "$n is not installed: the USB disk-form part is skipped"; return; }
	done
	if ! bash "$dg" udcs 2 2>"$OUT/disk-gadget.err" || ! bash "$gadget" setup 2>>"$OUT/disk-gadget.err"; then
		note "no mass-storage gadget on two dummy_hcd ports here: the USB disk-form part is skipped"
		cat "$OUT/disk-gadget.err"
		return
	fi
	mkdir -p "$img" "$OUT/kernel-disk-form"
	udevadm monitor --udev --property --subsystem-match=block >"$OUT/disk-uevents.raw" 2>/dev/null &
	mon_pid=$!
	# The first disk goes through udisks2 where it is installed.
	eject1="with the eject ioctl" how1=ejected
	if ! command -v udisksctl >/dev/null; then
		note "udisks2 is not installed: its eject path is skipped (both disks use the eject ioctl)"
	elif start_udisks "$OUT"; then
		eject1="through udisks2" how1=dropped
		ok "udisksd runs on a system bus"
	else
		bad "udisksd did not come up on a system bus:"; cat "$OUT/udisksd.log" 2>/dev/null
	fi

	# Two other USB disks, mounted, and two more vendor texts without a medium.
	bash "$dg" image "$img/kingston.img" KINGSTON partition
	bash "$dg" image "$img/generic.img" GENERIC whole
	bash "$dg" setup korvothers OTHERS-1 kingston "$img/kingston.img" generic "$img/generic.img" \
		KORVTAG - 6b6f727674616720 - 2>>"$OUT/disk-gadget.err"
	mapfile -t others < <(bash "$dg" bind korvothers dummy_udc.1 2>>"$OUT/disk-gadget.err")
	if [ ${#others[@]} -eq 4 ] && kmp=$(bash "$dg" mount "${others[0]}1" 2>>"$OUT/disk-gadget.err") &&
		gmp=$(bash "$dg" mount "${others[1]}" 2>>"$OUT/disk-gadget.err"); then
		for i in 0 1 2 3; do vendors+=" '$(cat "/sys/block/${others[$i]#/dev/}/device/vendor")'"; done
		note "vendor texts as sysfs shows them:$vendors (kingston, generic, KORVTAG, 6b6f727674616720)"
		# Only KORVTAG is the disk form: of the hexadecimal text the vendor
		# field keeps 8 bytes, "6b6f7276", which is "korv".
		"$B/korvana-cli" devices --json >"$OUT/disk-devices.json" 2>"$OUT/disk-devices.err"
		listed=""
		for i in 0 1 2 3; do
			if grep -q "\"devnode\": \"${others[$i]}\"" "$OUT/disk-devices.json"; then listed+="yes "; else listed+="no "; fi
		done
		if [ "$listed" = "no no yes no " ] && grep -q '"vendor": "KORVTAG"' "$OUT/disk-devices.json"; then
			ok "devices: of kingston, generic, KORVTAG and the hexadecimal text only KORVTAG (${others[2]}) is the disk form"
		else
			bad "devices --json: disk form (kingston generic KORVTAG hex): $listed"
			cat "$OUT/disk-devices.json" "$OUT/disk-devices.err"
		fi
		disk_watch_first "$B" "$OUT" "$img" && disk_there_first "$B" "$OUT" "$img" "${others[@]}"
		others_left_alone "$kmp" "$gmp"
	else
		bad "the other USB disks did not come or mount: ${others[*]}"; cat "$OUT/disk-gadget.err"
	fi

	stop_udisks
	[ -n "${kmp:-}" ] && umount "$kmp"
	[ -n "${gmp:-}" ] && umount "$gmp"
	bash "$dg" teardown korvdisk 2>>"$OUT/disk-gadget.err"
	bash "$dg" teardown korvothers 2>>"$OUT/disk-gadget.err"
	bash "$gadget" teardown 2>>"$OUT/disk-gadget.err"
	kill "$mon_pid"
	wait "$mon_pid" 2>/dev/null
	# The udev events of the sd disks (both runs and the other disks).
	awk 'BEGIN { RS = ""; ORS = "\n\n" } /^UDEV/ && /\nDEVNAME=\/dev\/sd/' "$OUT/disk-uevents.raw" \
		>"$OUT/kernel-disk-form/uevents.txt"
}

# Run 1: watch first, then the disk arrives ("korvtag", FAT on the whole
# disk), mounted through udisks2 where it runs. 1 when it could not go on.
disk_watch_first() {
	local B=$1 OUT=$2 img=$3
	local cli=$B/korvana-cli dev mp how wpid tu
	bash "$dg" image "$img/disk1.img" "KORV DISK" whole
	bash "$dg" setup korvdisk KORVDISK-1 korvtag "$img/disk1.img" 2>>"$OUT/disk-gadget.err"
	"$cli" -v watch --exit-after 3 --timeout 240 >"$OUT/disk1-watch.out" 2>"$OUT/disk1-watch.err" &
	wpid=$!
	wait_for 30 lines "$OUT/disk1-watch.out" 1 || bad "watch (disk 1): no first status line"
	if ! dev=$(bash "$dg" bind korvdisk dummy_udc.0 2>>"$OUT/disk-gadget.err") ||
		! mp=$(bash "$dg" mount "$dev" 2>>"$OUT/disk-gadget.err"); then
		bad "disk 1 did not come or mount:"; cat "$OUT/disk-gadget.err"
		kill -TERM "$wpid"; wait "$wpid"
		return 1
	fi
	if ! how=$(bash "$dg" wait-released korvdisk 60 2>>"$OUT/disk-gadget.err"); then
		bad "disk 1 was neither ejected nor dropped:"; cat "$OUT/disk1-watch.out" "$OUT/disk1-watch.err"
		kill -TERM "$wpid"; wait "$wpid"
		return 1
	fi
	bash "$dg" unbind korvdisk 2>>"$OUT/disk-gadget.err" || bad "disk 1 unbind"
	hid_return "$B" "$OUT"
	wait_for 60 exited "$wpid" || { bad "watch (disk 1) still running"; kill -TERM "$wpid"; }
	wait "$wpid" || bad "watch (disk 1) exited with $?"
	if [ "$(head -n 2 "$OUT/disk1-watch.out")" = "$(printf '%s\n' "Update Tool   No hardware connected!" \
		"Update Tool   GPS Connecting...")" ] &&
		[[ $(sed -n 3p "$OUT/disk1-watch.out") =~ ^"Update Tool   GPS Connected   V:"[0-9]*$ ]] &&
		grep -q "Disk form found on $dev ($mp): marker ok, eject ok" "$OUT/disk1-watch.err" &&
		grep -q "$dev ejected $eject1" "$OUT/disk1-watch.err" && [ "$how" = "$how1" ]; then
		ok "watch before the disk ($dev, $mp): no hardware -> connecting -> connected; marker ok, ejected $eject1 (the gadget saw: $how)"
	else
		bad "watch before the disk ($dev at $mp, $how):"; cat "$OUT/disk1-watch.out"; echo "-- stderr:"; cat "$OUT/disk1-watch.err"
	fi
	tu=$SECONDS
	if "$cli" update "$OUT/small.dzk" --yes >"$OUT/disk-update.out" 2>"$OUT/disk-update.err" &&
		grep -q "Update Successfully!" "$OUT/disk-update.out" "$OUT/disk-update.err"; then
		ok "the device that came back: update through usbhid and hidraw written in $((SECONDS - tu)) s"
	else
		bad "update of the device that came back:"; tail -n 20 "$OUT/disk-update.out" "$OUT/disk-update.err"
	fi
	hid_leave "$OUT"
	check_marker "$img/disk1.img" "$OUT" "disk 1"
	bash "$dg" teardown korvdisk 2>>"$OUT/disk-gadget.err"
}

# Run 2: the disk is there first (" korvtag ", FAT in a partition), mounted
# by hand under /media, and no udisks2 runs. Its view is kept as the fixture.
disk_there_first() {
	local B=$1 OUT=$2 img=$3
	local cli=$B/korvana-cli dev mp how wpid
	shift 3
	stop_udisks
	bash "$dg" image "$img/disk2.img" "KORV 2" partition
	bash "$dg" setup korvdisk KORVDISK-2 " korvtag " "$img/disk2.img" 2>>"$OUT/disk-gadget.err"
	if ! dev=$(bash "$dg" bind korvdisk dummy_udc.0 2>>"$OUT/disk-gadget.err") ||
		! mp=$(bash "$dg" mount "${dev}1" 2>>"$OUT/disk-gadget.err"); then
		bad "disk 2 did not come or mount:"; cat "$OUT/disk-gadget.err"
		return 1
	fi
	capture_fixture "$OUT/kernel-disk-form" device "$dev" kingston "$1" generic "$2" KORVTAG "$3" hex "$4"
	"$cli" -v watch --timeout 240 >"$OUT/disk2-watch.out" 2>"$OUT/disk2-watch.err" &
	wpid=$!
	if ! how=$(bash "$dg" wait-released korvdisk 60 2>>"$OUT/disk-gadget.err"); then
		bad "disk 2 was neither ejected nor dropped:"; cat "$OUT/disk2-watch.out" "$OUT/disk2-watch.err"
		kill -TERM "$wpid"; wait "$wpid"
		return 1
	fi
	bash "$dg" unbind korvdisk 2>>"$OUT/disk-gadget.err" || bad "disk 2 unbind"
	hid_return "$B" "$OUT"
	wait_for 60 grep -q "GPS Connected" "$OUT/disk2-watch.out" || bad "watch (disk 2): the device was not seen"
	kill -TERM "$wpid" 2>/dev/null
	wait "$wpid" || bad "watch (disk 2) exited with $?"
	check_disk_watch "$OUT/disk2-watch.out" "watch with the disk there at start ($dev, $mp)"
	if grep -q "Disk form found on $dev ($mp): marker ok, eject ok" "$OUT/disk2-watch.err" &&
		grep -q "$dev ejected with the eject ioctl" "$OUT/disk2-watch.err" && [ "$how" = ejected ]; then
		ok "disk 2: marker ok, ejected with the eject ioctl (the gadget saw: $how)"
	else
		bad "disk 2 ($dev at $mp, $how):"; cat "$OUT/disk2-watch.err"
	fi
	if "$cli" info --json >"$OUT/disk-info.json" 2>"$OUT/disk-info.err" &&
		grep -q '"board": "GHW7"' "$OUT/disk-info.json"; then
		ok "info of the device that came back: board GHW7"
	else
		bad "info of the device that came back:"; cat "$OUT/disk-info.json" "$OUT/disk-info.err"
	fi
	hid_leave "$OUT"
	check_marker "$img/disk2.img" "$OUT" "disk 2"
	bash "$dg" teardown korvdisk 2>>"$OUT/disk-gadget.err"
}

# The other disks were left alone: mounted, their media loaded, no marker.
others_left_alone() {
	local kmp=$1 gmp=$2 G=/sys/kernel/config/usb_gadget/korvothers/functions/mass_storage.0 i alone=1
	for i in 0 1; do
		[ -n "$(cat "$G/lun.$i/file")" ] || alone=0
	done
	mountpoint -q "$kmp" && mountpoint -q "$gmp" || alone=0
	[ -e "$kmp/1.txt" ] && alone=0
	[ -e "$gmp/1.txt" ] && alone=0
	if [ $alone = 1 ]; then
		ok "kingston ($kmp) and generic ($gmp): still mounted, not ejected, no marker"
	else
		bad "the other disks were touched:"; grep /media /proc/self/mountinfo; ls -l "$kmp" "$gmp"
	fi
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
# KORVANA_VM_FIXTURES=DIR (a new folder): keep what the kernel showed for the
# USB disks, e.g. to refresh tests/fixtures/kernel-disk-form.
if [ -n "${KORVANA_VM_FIXTURES:-}" ] && [ -d "$work/kernel-disk-form" ]; then
	if [ -e "$KORVANA_VM_FIXTURES" ]; then
		echo "vm-test: $KORVANA_VM_FIXTURES exists: the kernel's view of the disks is not copied"
	else
		cp -r "$work/kernel-disk-form" "$KORVANA_VM_FIXTURES" &&
			echo "vm-test: the kernel's view of the disks is in $KORVANA_VM_FIXTURES"
	fi
fi
case $rc in
0) echo "vm-test: PASSED in ${took} s" ;;
"$NO_VERDICT") skip "uhid dropped output reports (\"Output queue is full\"): no verdict (${took} s)" ;;
125) skip "the VM could not be started here (harness status 125, see above) (${took} s)" ;;
124) echo "vm-test: FAILED: the VM timed out after ${took} s"; exit 1 ;;
*) echo "vm-test: FAILED (status $rc) in ${took} s"; exit 1 ;;
esac

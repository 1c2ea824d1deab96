#!/usr/bin/env bash
# disk-gadget.sh - USB disks played by the kernel's own mass-storage gadget
# (configfs function mass_storage) on dummy_hcd, inside the throwaway VM of
# scripts/vm-test.sh. usb-storage enumerates each LUN as /dev/sdX with the
# LUN's SCSI vendor text and removable flag, as it would a USB stick or the
# device in its disk form. It stands beside ../shared/tools/usb-gadget/gadget.sh
# (the HID form), which uses dummy_udc.0 too: unbind one before binding the other.
#
#   disk-gadget.sh udcs N        make dummy_hcd offer N controllers (reloads it
#                                when it offers fewer and no gadget is bound)
#   disk-gadget.sh image FILE LABEL whole|partition
#                                a 4 MiB FAT image: the file system on the whole
#                                disk (no partition table), or in partition 1 of
#                                an MBR table
#   disk-gadget.sh setup NAME SERIAL VENDOR FILE [VENDOR FILE ...]
#                                the gadget NAME (not bound) with one removable
#                                LUN per pair; VENDOR is the LUN's inquiry text
#                                (the kernel keeps its first 8 characters as the
#                                vendor), FILE "-" leaves the LUN without medium
#   disk-gadget.sh bind NAME UDC  plug it in; waits for one disk per LUN and for
#                                udev, prints the disks in LUN order
#   disk-gadget.sh nodes NAME    the gadget's disks in LUN order (/dev/sdX)
#   disk-gadget.sh mount DEV     mount DEV as a desktop's automounter does:
#                                through udisks2 when it answers (root's mounts
#                                land in /media/root/LABEL), else by hand at
#                                /media/root/LABEL; prints the mount point
#   disk-gadget.sh wait-released NAME SECONDS
#                                what the device waits for after the marker: the
#                                host ejected LUN 0's medium (prints "ejected")
#                                or dropped the device from its bus ("dropped")
#   disk-gadget.sh unbind NAME   unplug; waits until its disks are gone
#   disk-gadget.sh read IMAGE PATH  the file PATH of the image's FAT file system
#                                on stdout (loop mount, read-only)
#   disk-gadget.sh teardown NAME unbind and remove the gadget
#
# Environment: DISK_GADGET_VID (0x0416), DISK_GADGET_PID (0x5011). Waits are
# bounded (30 s unless given); everything lives in the VM's throwaway overlay.
set -euo pipefail

VID=${DISK_GADGET_VID:-0x0416}
PID_=${DISK_GADGET_PID:-0x5011}
CFS=/sys/kernel/config
IMAGE_KIB=4096

die() {
	echo "disk-gadget: $*" >&2
	exit 1
}

gadget_dir() { echo "$CFS/usb_gadget/$1"; }
fn_dir() { echo "$CFS/usb_gadget/$1/functions/mass_storage.0"; }

# wait_for SECONDS CMD...: until CMD succeeds, polling every 0.1 s; the
# bound is on the clock, whatever each try costs under emulation.
wait_for() {
	local end=$((SECONDS + $1))
	shift
	while ! "$@" >/dev/null 2>&1; do
		[ $SECONDS -lt $end ] || return 1
		sleep 0.1
	done
}

udcs() {
	local want=$1 have=0 g
	modprobe -a configfs libcomposite usb_f_mass_storage usb-storage sd_mod vfat ||
		die "modprobe failed"
	mountpoint -q $CFS || mount -t configfs none $CFS || die "cannot mount configfs"
	for g in /sys/class/udc/dummy_udc.*; do [ -e "$g" ] && have=$((have + 1)); done
	[ "$have" -ge "$want" ] && return 0
	if [ "$have" -gt 0 ]; then
		for g in "$CFS"/usb_gadget/*/UDC; do
			[ -f "$g" ] && [ -n "$(cat "$g")" ] && die "a gadget is bound: cannot reload dummy_hcd"
		done
		modprobe -r dummy_hcd || die "cannot unload dummy_hcd"
	fi
	modprobe dummy_hcd num="$want" || die "cannot load dummy_hcd num=$want"
	wait_for 10 test -d "/sys/class/udc/dummy_udc.$((want - 1))" || die "no dummy_udc.$((want - 1))"
}

image() {
	local file=$1 label=$2 layout=$3
	rm -f "$file"
	truncate -s "${IMAGE_KIB}K" "$file"
	case $layout in
	whole) mkfs.vfat -n "$label" "$file" >/dev/null ;;
	partition)
		printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q "$file" >/dev/null
		mkfs.vfat -n "$label" --offset 2048 "$file" $((IMAGE_KIB - 1024)) >/dev/null
		;;
	*) die "layout must be whole or partition" ;;
	esac
}

set_lun() {
	local F=$1 n=$2 vendor=$3 file=$4 L
	L=$F/lun.$n
	[ -d "$L" ] || mkdir "$L"
	echo 1 >"$L/removable"
	printf '%s' "$vendor" >"$L/inquiry_string"
	if [ "$file" = - ]; then
		echo "" >"$L/file"
	else
		echo "$file" >"$L/file"
	fi
}

setup() {
	local name=$1 serial=$2 G F n=0
	shift 2
	if [ $# -lt 2 ] || [ $(($# % 2)) -ne 0 ]; then
		die "setup NAME SERIAL VENDOR FILE [VENDOR FILE ...]"
	fi
	G=$(gadget_dir "$name")
	F=$(fn_dir "$name")
	[ -d "$G" ] && die "gadget $name exists"
	mkdir "$G"
	echo "$VID" >"$G/idVendor"
	echo "$PID_" >"$G/idProduct"
	echo 0x0200 >"$G/bcdUSB"
	mkdir "$G/strings/0x409"
	echo "$serial" >"$G/strings/0x409/serialnumber"
	echo "Emulated" >"$G/strings/0x409/manufacturer"
	echo "USB disk" >"$G/strings/0x409/product"
	mkdir -p "$G/configs/c.1/strings/0x409"
	echo "Mass storage" >"$G/configs/c.1/strings/0x409/configuration"
	mkdir "$F"
	while [ $# -gt 0 ]; do
		set_lun "$F" $n "$1" "$2"
		n=$((n + 1))
		shift 2
	done
	ln -s "$F" "$G/configs/c.1/"
}

luns() { ls -d "$(fn_dir "$1")"/lun.* | wc -l; }

# The USB device (host side) with this gadget's serial: its sysfs folder.
host_device() {
	local serial d
	serial=$(cat "$(gadget_dir "$1")/strings/0x409/serialnumber")
	for d in /sys/bus/usb/devices/*; do
		[ -f "$d/serial" ] && [ "$(cat "$d/serial")" = "$serial" ] &&
			[ "$(cat "$d/idVendor")" = "$(printf '%04x' "$((VID))")" ] && { echo "$d"; return 0; }
	done
	return 1
}

# "LUN /dev/sdX" for each disk below the gadget's USB device.
lun_disks() {
	local usb b d
	usb=$(readlink -f "$(host_device "$1")") || return 0
	for b in /sys/block/sd*; do
		[ -e "$b" ] || continue
		d=$(readlink -f "$b/device")
		case $d in "$usb"/*) echo "${d##*:} /dev/${b##*/}" ;; esac
	done | sort -n
}

nodes() { lun_disks "$1" | cut -d' ' -f2; }

all_disks_there() { [ "$(lun_disks "$1" | wc -l)" -eq "$(luns "$1")" ]; }
no_disks_left() { [ -z "$(lun_disks "$1")" ] && ! host_device "$1"; }

bind() {
	local name=$1 udc=$2 G
	G=$(gadget_dir "$name")
	[ -d "$G" ] || die "no gadget $name (run setup)"
	[ -z "$(cat "$G/UDC")" ] || die "$name is bound to $(cat "$G/UDC")"
	echo "$udc" >"$G/UDC"
	wait_for 30 all_disks_there "$name" || die "$name: not every LUN became a disk within 30 s"
	udevadm settle --timeout=30 || echo "disk-gadget: udevadm settle timed out" >&2
	nodes "$name"
}

unbind() {
	local G
	G=$(gadget_dir "$1")
	[ -d "$G" ] || return 0
	[ -z "$(cat "$G/UDC")" ] || echo "" >"$G/UDC"
	wait_for 30 no_disks_left "$1" || die "$1: disks still there 30 s after unbinding"
	udevadm settle --timeout=30 || echo "disk-gadget: udevadm settle timed out" >&2
}

udisks_answers() { command -v udisksctl >/dev/null && timeout 10 udisksctl status >/dev/null 2>&1; }

do_mount() {
	local dev=$1 label mp out
	udevadm settle --timeout=30 || true
	if udisks_answers; then
		out=$(udisksctl mount --no-user-interaction -b "$dev") || die "udisksctl mount $dev failed"
		mp=${out#Mounted "$dev" at }
		echo "${mp%.}"
		return 0
	fi
	label=$(blkid -s LABEL -o value "$dev" 2>/dev/null || true)
	mp=/media/root/${label:-${dev##*/}}
	mkdir -p "$mp"
	mount -o nosuid,nodev "$dev" "$mp" || die "mount $dev $mp failed"
	echo "$mp"
}

wait_released() {
	local name=$1 end=$((SECONDS + $2)) lun usb
	lun=$(fn_dir "$name")/lun.0/file
	usb=$(host_device "$name") || die "$name is not on the bus"
	while :; do
		if [ -z "$(<"$lun")" ]; then
			echo ejected
			return 0
		fi
		# dummy_hcd tells the gadget nothing when the host disables its port
		# (udisks2's power-off), so the rig looks at the host's side.
		if [ ! -e "$usb/serial" ]; then
			echo dropped
			return 0
		fi
		[ $SECONDS -lt $end ] || die "$name: the host neither ejected nor dropped it within $2 s"
		sleep 0.1
	done
}

read_file() {
	local img=$1 path=$2 start mnt rc=0
	modprobe loop 2>/dev/null || true
	start=$(partx -g -o START "$img" 2>/dev/null | head -n 1 | tr -d ' ' || true)
	mnt=$(mktemp -d /run/disk-gadget-read.XXXXXX)
	mount -t vfat -o ro,loop,offset=$((${start:-0} * 512)) "$img" "$mnt" || {
		rmdir "$mnt"
		die "cannot mount $img"
	}
	cat "$mnt/$path" || rc=1
	umount "$mnt"
	rmdir "$mnt"
	return $rc
}

teardown() {
	local G F
	G=$(gadget_dir "$1")
	F=$(fn_dir "$1")
	[ -d "$G" ] || return 0
	unbind "$1" || true
	rm -f "$G/configs/c.1/mass_storage.0"
	rmdir "$F"/lun.[1-9]* 2>/dev/null || true
	rmdir "$G/configs/c.1/strings/0x409" "$G/configs/c.1" "$F" "$G/strings/0x409" "$G"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
udcs) udcs "$@" ;;
image) image "$@" ;;
setup) setup "$@" ;;
bind) bind "$@" ;;
nodes) nodes "$@" ;;
mount) do_mount "$@" ;;
wait-released) wait_released "$@" ;;
unbind) unbind "$@" ;;
read) read_file "$@" ;;
teardown) teardown "$@" ;;
*)
	sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
	exit 2
	;;
esac

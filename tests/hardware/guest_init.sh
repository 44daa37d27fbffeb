#!/bin/busybox sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The test machine's first process: loads the USB serial drivers, then runs the panel on the port
# named on the kernel's command line (hw_port=/dev/ttyS1 or /dev/ttyUSB0) against the simulated MC
# at the far end, and prints what the host's test checks, each line tagged "@@ TAG ...". Powers
# the machine off at the end, whatever happened.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mkdir -p /tmp
mount -t tmpfs tmpfs /tmp
# The serial tools' lock folder, as Debian has it: open to every user, each removing only its own.
mkdir -p /run/lock
chmod 1777 /run/lock

for module in usb-common usbcore uhci-hcd usbserial ftdi_sio; do
    insmod "/modules/$module.ko" || echo "@@ error insmod $module"
done

PORT=$hw_port
NAME=${PORT#/dev/}
FIFO_TRIGGER=/sys/class/tty/$NAME/rx_trig_bytes
LATENCY_TIMER=/sys/bus/usb-serial/devices/$NAME/latency_timer
# The port's own values before any panel: not those the panel sets, and not the driver's defaults,
# so that a panel that sets defaults at its end is told apart from one that puts them back.
EARLIER_FIFO_TRIGGER=4
EARLIER_LATENCY_TIMER=8

# tag TAG: the lines of standard input, tagged for the host; a last line without its line end
# (the panel's question) is ended, so that the next tag starts a line of its own.
tag() {
    sed "s/^/@@ $1 /"
    echo
}

# The driver's receive latency setting of the port, as sysfs shows it.
latency_settings() {
    for f in "$FIFO_TRIGGER" "$LATENCY_TIMER"; do
        [ -e "$f" ] && echo "sysfs ${f##*/}=$(cat "$f" 2>&1)"
    done
}

# probe TAG [OPTION...]: the port's settings as its driver reports them, read by port_probe with
# the options.
probe() {
    local name=$1
    shift
    # stty's complaint that the port has no window size is left out.
    { port_probe "$@" "$PORT" -- stty -a 2>/dev/null; latency_settings; } | tag "$name"
}

set_earlier_values() {
    stty -F "$PORT" 9600 cs7 parenb -parodd icanon echo
    [ -w "$FIFO_TRIGGER" ] && echo "$EARLIER_FIFO_TRIGGER" >"$FIFO_TRIGGER"
    [ -w "$LATENCY_TIMER" ] && echo "$EARLIER_LATENCY_TIMER" >"$LATENCY_TIMER"
}

# While the first panel turns: its port read through its own descriptor, then a second panel
# started on the port, which has to be refused.
while_first_panel() {
    probe during --of "$1"
    printf 'j' | leitpult --headless --port "$PORT" >/tmp/second.out 2>&1
    echo "@@ second status $?"
    tag second </tmp/second.out
    probe after_second --of "$1"
}

# The panel has no option to leave its low-latency setting out, so it is taken away behind its
# back once its line is open: the port flag cleared, the FIFO trigger put back to the earlier
# value. The panel puts back what it found at its end all the same.
undo_low_latency() {
    [ -w "$FIFO_TRIGGER" ] && echo "$EARLIER_FIFO_TRIGGER" >"$FIFO_TRIGGER"
    probe plain_during --of "$1" --clear-low-latency
}

# wait_until_open PID: waits until the panel holds the port open, after the answer 'j'.
wait_until_open() {
    local i=0 fd
    while [ $i -lt 100 ]; do
        for fd in /proc/$1/fd/*; do
            [ "$(readlink "$fd")" = "$PORT" ] && return 0
        done
        sleep 0.1
        i=$((i + 1))
    done
    echo "@@ error the panel did not open $PORT"
}

# session NAME AT_OPEN WHILE_TURNING [USER]: a panel session on the port, as the user (root when
# none is named): the answer 'j', AT_OPEN PID run once the line is open, the direction right, the
# energy up to 3, the panel turning for a while with WHILE_TURNING PID run meanwhile, and 'q'.
# Prints the panel's exit status and output. su and the shell exec the panel, so that the process
# started here is the panel itself.
session() {
    local name=$1 at_open=$2 while_turning=$3 user=${4:-root}
    rm -f /tmp/keys
    mkfifo /tmp/keys
    su "$user" -s /bin/sh -c "exec leitpult --headless --port $PORT" </tmp/keys >/tmp/panel.out 2>&1 &
    local pid=$!
    exec 3>/tmp/keys
    printf 'j' >&3
    wait_until_open "$pid"
    "$at_open" "$pid"
    printf '\033[C\033[A\033[A\033[A' >&3
    sleep 1
    "$while_turning" "$pid"
    sleep 1
    printf 'q' >&3
    exec 3>&-
    wait "$pid"
    echo "@@ $name status $?"
    tag "$name" </tmp/panel.out
}

# A session that SIGTERM ends while the motor turns: the panel's last energy 0 has to go out at
# the panel's settings, before the port gets its earlier ones (9600 7E1) back. Prints the panel's
# exit status and output.
sigterm_session() {
    rm -f /tmp/keys
    mkfifo /tmp/keys
    leitpult --headless --port "$PORT" </tmp/keys >/tmp/panel.out 2>&1 &
    local pid=$!
    exec 3>/tmp/keys
    printf 'j' >&3
    wait_until_open "$pid"
    printf '\033[C\033[A\033[A\033[A' >&3
    sleep 1
    kill -TERM "$pid"
    wait "$pid"
    echo "@@ sigterm status $?"
    exec 3>&-
    tag sigterm </tmp/panel.out
}

# refused TAG DEVICE [USER]: the panel on a device it cannot use, as the user (root when none is
# named), with no answer to give: it has to refuse the device before its question.
refused() {
    local name=$1 device=$2 user=${3:-root}
    su "$user" -s /bin/sh -c "leitpult --headless --port $device </dev/null" >/tmp/refused.out 2>&1
    echo "@@ $name status $?"
    tag "$name" </tmp/refused.out
}

# A user without access to the ports, which devtmpfs gives to root alone, until the port is
# given to the group dialout.
add_operator() {
    mkdir -p /etc
    printf 'root:x:0:0::/:/bin/sh\noperator:x:1000:1000::/tmp:/bin/sh\n' >/etc/passwd
    printf 'root:x:0:\ndialout:x:20:operator\noperator:x:1000:\n' >/etc/group
}

# The port for the group dialout, as Debian's udev rules give it.
give_port_to_dialout() {
    chgrp dialout "$PORT"
    chmod 660 "$PORT"
}

while_operator_panel() { probe operator_during --of "$1"; }

# The simulated MC on the port as the panel would have it: its descriptor read while it serves
# the line (DTR and RTS off), and the port after it ended at SIGTERM.
simulator_on_port() {
    mc_simulator --port "$PORT" >/tmp/simulator.out 2>&1 &
    local pid=$!
    wait_until_open "$pid"
    probe simulator_during --of "$pid"
    kill -TERM "$pid"
    wait "$pid"
    echo "@@ simulator status $?"
    tag simulator </tmp/simulator.out
    probe simulator_after
}

# The port's low-latency setting already on before a panel, as a user or another program left
# it: the panel finds it so and leaves it so.
set_low_latency_first() {
    port_probe --set-low-latency "$PORT" | tag preset_before
    [ -w "$FIFO_TRIGGER" ] && echo 1 >"$FIFO_TRIGGER"
}

# The drivers that the kernel bound to the two ports, and what leitpult --list-ports shows.
list_ports() {
    local tty driver
    for tty in ttyS1 ttyUSB0; do
        driver=$(readlink "/sys/class/tty/$tty/device/driver")
        echo "@@ driver $tty ${driver##*/}"
    done
    leitpult --list-ports >/tmp/ports.out 2>&1
    echo "@@ ports status $?"
    tag ports </tmp/ports.out
}

# wait_for_port: until the port's node is there, up to 10 s.
wait_for_port() {
    local i=0
    while [ ! -e "$PORT" ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}

# usb_port_held PID: the USB adapter's port that the panel holds open, if any.
usb_port_held() {
    local fd target
    for fd in /proc/$1/fd/*; do
        target=$(readlink "$fd")
        case $target in /dev/ttyUSB*) echo "$target"; return 0 ;; esac
    done
}

# wait_until_reopened PID: until the panel has let go of the port that went away and holds a USB
# adapter's port open again, up to 30 s; prints the port.
wait_until_reopened() {
    local i=0 held
    while [ -n "$(usb_port_held "$1")" ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    i=0
    while [ $i -lt 300 ]; do
        held=$(usb_port_held "$1")
        [ -n "$held" ] && echo "$held" && return 0
        sleep 0.1
        i=$((i + 1))
    done
    echo "none"
}

# The machine's clock in hundredths of a second since it booted.
uptime_cs() {
    local seconds
    read -r seconds _ </proc/uptime
    echo "${seconds%.*}${seconds#*.}"
}

# The node of a replugged adapter comes as devtmpfs makes it, for root alone; 7 s later it is
# given to the group dialout, as a slow udev (or an operator by hand) would do it. The time of
# the rights is kept in /tmp/rights_at.
rights_late() {
    local i=0
    while [ -e "$PORT" ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    wait_for_port
    echo "@@ late_rights_node $(ls -l "$PORT" | cut -d' ' -f1)"
    sleep 7
    give_port_to_dialout
    uptime_cs >/tmp/rights_at
}

# How long after the rights the panel held the port again, in hundredths of a second.
taken_after_rights() {
    local taken
    taken=$(uptime_cs)
    echo "@@ late_rights_taken_after_cs $((taken - $(cat /tmp/rights_at)))"
}

# leave_the_wait PID HOW: once the panel waits for the adapter (it let the port go), the operator
# leaves by the key q or the signal HOW (INT as Ctrl-C, TERM). The time is kept in /tmp/left_at.
leave_the_wait() {
    local i=0
    while [ -n "$(usb_port_held "$1")" ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    sleep 1
    uptime_cs >/tmp/left_at
    if [ "$2" = q ]; then printf 'q' >&3; else kill -"$2" "$1"; fi
}

# The crowd at the web view of the case crowded: its connections, each asking for the stream,
# the panel's descriptor limit (soft and hard, as ulimit sets it) and the port it serves on.
CROWD_SIZE=400
CROWD_LIMIT=200
CROWD_PORT=8080

# crowd_the_view PID: the crowd at the panel's web view, held until the case ends; prints what
# the crowd got and how many descriptors the panel then holds.
crowd_the_view() {
    web_crowd "$CROWD_PORT" "$CROWD_SIZE" >/tmp/crowd.out 2>&1 &
    CROWD=$!
    local i=0
    while [ ! -s /tmp/crowd.out ] && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    tag crowd </tmp/crowd.out
    echo "@@ crowded_descriptors $(ls "/proc/$1/fd" | wc -l)"
}

# The crowd gone, and whether the panel wrote its snapshot, a PNG file.
crowd_gone() {
    kill "$CROWD"
    wait "$CROWD"
    echo "@@ crowded_snapshot $(dd if=/tmp/crowded.png bs=1 skip=1 count=3 2>/dev/null)"
}

# replug NAME BACK USER [OPTION...]: a panel of the user turning on the adapter, which the host
# pulls out when told "@@ unplug NAME" and, where BACK is yes, plugs back in as the case has it;
# once the panel holds it open again it turns a while and gets 'q'. Where BACK is q, INT or TERM
# the adapter stays out and the wait for it is left that way. Prints the panel's exit status and
# output.
replug() {
    local name=$1 back=$2 user=$3
    shift 3
    wait_for_port
    [ "$user" = root ] || give_port_to_dialout
    rm -f /tmp/keys
    mkfifo /tmp/keys
    local limit=
    [ "$name" = crowded ] && limit="ulimit -n $CROWD_LIMIT && "
    su "$user" -s /bin/sh -c "${limit}exec leitpult --headless --port $PORT $*" </tmp/keys >/tmp/panel.out 2>&1 &
    local pid=$!
    exec 3>/tmp/keys
    printf 'j' >&3
    wait_until_open "$pid"
    [ "$name" = crowded ] && crowd_the_view "$pid"
    printf '\033[C\033[A\033[A\033[A' >&3
    sleep 1
    [ "$name" = late_rights ] && rights_late &
    echo "@@ unplug $name"
    if [ "$back" = yes ]; then
        echo "@@ reopened_$name $(wait_until_reopened "$pid")"
        [ "$name" = late_rights ] && taken_after_rights
        sleep 1
        printf 'q' >&3
    elif [ "$back" != no ]; then
        leave_the_wait "$pid" "$back"
    fi
    wait "$pid"
    local status=$?
    if [ -f /tmp/left_at ]; then
        echo "@@ ${name}_ended_after_cs $(($(uptime_cs) - $(cat /tmp/left_at)))"
        rm /tmp/left_at
    fi
    echo "@@ $name status $status"
    [ "$name" = crowded ] && crowd_gone
    exec 3>&-
    tag "$name" </tmp/panel.out
}

# The adapter pulled out under a turning panel: back under its name, back while a crowd of 400
# holds the web view of a panel under a descriptor limit of 200, not back within a short
# wait, not waited for, the wait left by q, Ctrl-C and SIGTERM, back with the group's rights 7 s
# late for a user's panel, and back as ttyUSB1 while another adapter took ttyUSB0.
if [ "$hw_scenario" = replug ]; then
    add_operator
    ip link set lo up
    replug same_name yes root
    replug crowded yes root --serve "127.0.0.1:$CROWD_PORT" --serve-max 1000 --serve-per-address 1000 \
        --snapshot /tmp/crowded.png
    replug not_back no root --reconnect-wait 3
    replug no_reconnect no root --no-reconnect
    replug left_by_q q root
    replug left_by_ctrl_c INT root
    replug left_by_sigterm TERM root
    replug late_rights yes operator
    replug other_name yes root
    echo "@@ end"
    poweroff -f
fi

wait_for_port
echo "@@ begin $PORT"
add_operator
set_earlier_values
probe before
session main true while_first_panel
probe after
session plain undo_low_latency true
refused missing /dev/ttyUSB7
refused forbidden "$PORT" operator
give_port_to_dialout
session operator true while_operator_panel operator
probe operator_after
sigterm_session
probe sigterm_after
list_ports
simulator_on_port
set_low_latency_first
session preset true true
probe preset_after
echo "@@ end"
poweroff -f

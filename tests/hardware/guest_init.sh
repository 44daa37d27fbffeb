#!/bin/busybox sh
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

for module in usb-common usbcore uhci-hcd usbserial ftdi_sio; do
    insmod "/modules/$module.ko" || echo "@@ error insmod $module"
done

PORT=$hw_port
NAME=${PORT#/dev/}

# tag TAG: the lines of standard input, tagged for the host; a last line without its line end
# (the panel's question) is ended, so that the next tag starts a line of its own.
tag() {
    sed "s/^/@@ $1 /"
    echo
}

# The driver's receive latency setting of the port, as sysfs shows it.
latency_settings() {
    for f in /sys/class/tty/$NAME/rx_trig_bytes /sys/bus/usb-serial/devices/$NAME/latency_timer; do
        [ -e "$f" ] && echo "sysfs ${f##*/}=$(cat "$f" 2>&1)"
    done
}

# probe TAG [--of PID]: the port's settings as its driver reports them.
probe() {
    local name=$1
    shift
    # stty's complaint that the port has no window size is left out.
    { port_probe "$@" "$PORT" -- stty -a 2>/dev/null; latency_settings; } | tag "$name"
}

# The port's own values before any panel: not those the panel sets, and not the driver's defaults,
# so that a panel that sets defaults at its end is told apart from one that puts them back.
set_earlier_values() {
    stty -F "$PORT" 9600 cs7 parenb -parodd icanon echo
    [ -w /sys/class/tty/$NAME/rx_trig_bytes ] && echo 4 >/sys/class/tty/$NAME/rx_trig_bytes
    [ -w /sys/bus/usb-serial/devices/$NAME/latency_timer ] && echo 8 >/sys/bus/usb-serial/devices/$NAME/latency_timer
}

# While the first panel turns: its port read through its own descriptor, then a second panel
# started on the port, which has to be refused.
while_first_panel() {
    probe during --of "$1"
    printf 'j' | leitpult --headless --port "$PORT" >/tmp/second.out 2>&1
    echo "@@ second status $?"
    tag second </tmp/second.out
}

# While the panel without its low-latency setting turns: its port read.
while_plain_panel() { probe plain_during --of "$1"; }

# session NAME WHILE_TURNING PANEL...: a session of the panel started as PANEL... on the port:
# the answer 'j', the direction right, the energy up to 3, the panel turning for a while with
# WHILE_TURNING PID run meanwhile, and 'q'. Prints the panel's exit status and output.
session() {
    local name=$1 while_turning=$2
    shift 2
    rm -f /tmp/keys
    mkfifo /tmp/keys
    "$@" --headless --port "$PORT" </tmp/keys >/tmp/panel.out 2>&1 &
    local pid=$!
    exec 3>/tmp/keys
    printf 'j' >&3
    sleep 1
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

i=0
while [ ! -e "$PORT" ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
echo "@@ begin $PORT"
set_earlier_values
probe before
session main while_first_panel leitpult
probe after
session plain while_plain_panel leitpult
leitpult --list-ports >/tmp/ports.out 2>&1
echo "@@ ports status $?"
tag ports </tmp/ports.out
echo "@@ end"
poweroff -f

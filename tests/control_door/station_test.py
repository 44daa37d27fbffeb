#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# The control port driven for real: the panel (headless) against the simulated MC, and a script's
# station with Python's http.client over TLS that trusts the panel's own certificate, not any.
# What reaches the MC is read from the panel's trace.
#   station_test.py [unittest arguments]   KARUSSELL_BIN names the folder of the programs

import fcntl
import hashlib
import http.client
import json
import os
import random
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("KARUSSELL_BIN", "build/bin")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
CODE_LINE = re.compile(r"control at https://([^ ]+)/ with the code (\d{6}) \(certificate (SHA256:[0-9A-F:]+),")
CURSOR = {"up": "\x1b[A", "down": "\x1b[B", "right": "\x1b[C", "left": "\x1b[D"}


def free_port():
    """A port free on every address, from below the kernel's range for the near ends of
    connections: one from that range may be taken by another test's connection meanwhile."""
    family, everywhere = (socket.AF_INET6, "::") if socket.has_ipv6 else (socket.AF_INET, "0.0.0.0")
    while True:
        port = random.randint(20000, 32000)
        try:
            with socket.socket(family) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind((everywhere, port))
            return port
        except OSError:
            continue


def wait_for(what, check, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("waited %.0f s for %s" % (seconds, what))


class Trace:
    """The panel's trace: its line opening on CLOCK_MONOTONIC, the commands and the marks."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def opened_ns(self):
        header = self.lines()[0].split()
        return int(header[header.index("clock_ns") + 1])

    def commands(self):
        """Each command from the PC: (monotonic ns, letter, argument values)."""
        found = []
        for line in self.lines()[1:]:
            parts = line.split()
            if len(parts) < 5 or parts[1] != "pc":
                continue
            if parts[3] == "command":
                found.append([int(parts[0]) * 1000, parts[4], []])
            elif parts[3] == "argument" and found:
                found[-1][2].append(int(parts[2], 16))
        base = self.opened_ns() if found else 0
        return [(base + at, letter, values) for at, letter, values in found]

    def energies(self):
        return [(at, values[0]) for at, letter, values in self.commands() if letter == "e" and values]

    def marks(self):
        return [line.split()[2] for line in self.lines()[1:] if line.split()[1:2] == ["mark"]]


class Panel:
    """The panel with --control on a free port, its question answered, against the simulator."""

    def __init__(self, folder, simulator_options=(), panel_options=()):
        self.folder = folder
        self.simulator = subprocess.Popen([os.path.join(BIN, "mc_simulator"), *simulator_options],
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        device = self.simulator.stdout.readline().strip()
        self.port = free_port()
        self.trace = Trace(os.path.join(folder, "run.trace"))
        self.stderr_path = os.path.join(folder, "panel.err")
        environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        with open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen(
                [os.path.join(BIN, "leitpult"), "--headless", "--port", device, "--trace", self.trace.path,
                 "--control", "127.0.0.1:%d" % self.port, *panel_options],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, env=environment)
        self.code_line()
        self.type("j")
        wait_for("the energy 0 of the start", lambda: self.trace.energies())
        self.certificate = os.path.join(folder, "config", "karussell", "control-certificate.pem")

    def type(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def code_lines(self):
        return CODE_LINE.findall(self.stderr())

    def code_line(self):
        return wait_for("the control port's code", self.code_lines)[-1]

    def code(self):
        return self.code_line()[1]

    def connection(self):
        context = ssl.create_default_context(cafile=self.certificate)
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=5)

    def request(self, method, path, body=None, token=None, headers=None, connection=None):
        """One request, on a connection of its own unless one that is kept is given."""
        kept = connection is not None
        connection = connection or self.connection()
        sent = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        if token:
            sent["Authorization"] = "Bearer " + token
        sent.update(headers or {})
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        answer = (response.status, response.read().decode(errors="replace"))
        if not kept:
            connection.close()
        return answer

    def state(self):
        return json.loads(self.request("GET", "/state")[1])

    def pair(self, code=None):
        status, body = self.request("POST", "/control/pair", "code=" + (code or self.code()))
        assert status == 200, (status, body)
        return json.loads(body)["token"]

    def keys(self, token, keys, connection=None):
        return self.request("POST", "/control/keys", "keys=" + keys, token, connection=connection)[0]

    def beat(self, token):
        return self.request("POST", "/control/beat", "", token)[0]

    def wait_beating(self, token, what, check, seconds=10.0):
        """Waits as wait_for does, with a beat every 0.1 s, so that the lease lasts meanwhile."""
        def beat_then_check():
            assert self.beat(token) == 204, "the lease ended while waiting for " + what
            return check()
        return wait_for(what, beat_then_check, seconds)

    def end(self, how="q"):
        if how == "q":
            self.type("q")
        else:
            self.process.send_signal(how)
        status = self.process.wait(10)
        self.simulator.terminate()
        self.simulator.wait(5)
        return status

    def close(self):
        for p in (self.process, self.simulator):
            if p.poll() is None:
                p.kill()
                p.wait()
        self.process.stdin.close()
        self.simulator.stdout.close()


class ControlPort(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.panel = Panel(self.folder.name)
        self.addCleanup(self.folder.cleanup)
        self.addCleanup(self.panel.close)

    def beating(self, token, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertEqual(self.panel.beat(token), 204)
            time.sleep(0.1)

    def test_a_paired_station_drives_with_the_operators_keys(self):
        token = self.panel.pair()
        self.assertEqual(self.panel.keys(token, "right,up,up,up"), 204)
        self.panel.wait_beating(token, "energy 3", lambda: self.panel.trace.energies()[-1][1] == 3)
        commands = [(letter, values) for _, letter, values in self.panel.trace.commands()]
        self.assertEqual(commands[-4:], [("m", [ord("r")]), ("e", [1]), ("e", [2]), ("e", [3])])
        state = self.panel.state()
        self.assertEqual((state["energy"], state["controller"], state["ended"]), (3, "127.0.0.1", False))
        wait_for("the pairing's mark", lambda: "station_paired" in self.panel.trace.marks())

    def test_the_printed_fingerprint_is_the_certificates(self):
        connection = self.panel.connection()
        connection.connect()
        der = connection.sock.getpeercert(binary_form=True)
        connection.close()
        digest = hashlib.sha256(der).hexdigest().upper()
        printed = self.panel.code_line()[2]
        self.assertEqual(printed, "SHA256:" + ":".join(digest[i:i + 2] for i in range(0, len(digest), 2)))

    def test_a_second_station_is_refused_also_with_the_valid_code(self):
        self.panel.pair()
        status, _ = self.panel.request("POST", "/control/pair", "code=" + self.panel.code())
        self.assertEqual(status, 409)
        self.assertEqual(self.panel.state()["controller"], "127.0.0.1")

    def test_five_wrong_codes_void_the_code_and_a_new_one_is_printed(self):
        code = self.panel.code()
        wrong = "000000" if code != "000000" else "000001"
        for _ in range(5):
            self.assertEqual(self.panel.request("POST", "/control/pair", "code=" + wrong)[0], 401)
        new_code = wait_for("a new code", lambda: self.panel.code() != code and self.panel.code())
        self.assertNotEqual(new_code, code)
        self.assertEqual(self.panel.request("POST", "/control/pair", "code=" + code)[0], 429,
                         "the address has had its five tries")

    def test_without_beats_the_motor_goes_off_within_0_6_s_without_the_emergency_stop(self):
        token = self.panel.pair()
        self.assertEqual(self.panel.keys(token, "right,up,up"), 204)
        self.panel.wait_beating(token, "energy 2", lambda: self.panel.trace.energies()[-1][1] == 2)
        last_beat_ns = time.monotonic_ns()
        self.assertEqual(self.panel.beat(token), 204)
        wait_for("energy 0", lambda: self.panel.trace.energies()[-1][1] == 0)
        off_at, _ = self.panel.trace.energies()[-1]
        self.assertLess(off_at - last_beat_ns, 600_000_000, "ns from the last beat to energy 0")
        self.assertIn("station_timeout", self.panel.trace.marks())
        self.assertEqual(self.panel.keys(token, "up"), 401, "the lease is over")
        state = self.panel.state()
        self.assertEqual((state["energy"], state["emergency_stop"], state["controller"]), (0, False, None))
        self.panel.type(CURSOR["up"])
        wait_for("the panel's own key", lambda: self.panel.trace.energies()[-1][1] == 1)
        again = self.panel.pair()
        self.assertEqual(self.panel.keys(again, "up"), 204)
        self.panel.wait_beating(again, "a key of the new lease", lambda: self.panel.trace.energies()[-1][1] == 2)

    def test_the_panels_own_keys_act_while_a_station_drives(self):
        token = self.panel.pair()
        self.assertEqual(self.panel.keys(token, "right,up"), 204)
        self.panel.type(CURSOR["up"] + CURSOR["up"])
        self.panel.wait_beating(token, "energy 3", lambda: self.panel.trace.energies()[-1][1] == 3)

    def test_a_stop_from_the_station_switches_the_motor_off_and_ends_the_lease(self):
        token = self.panel.pair()
        self.assertEqual(self.panel.keys(token, "right,up,up"), 204)
        self.assertEqual(self.panel.request("POST", "/control/stop", "", token)[0], 204)
        wait_for("energy 0", lambda: self.panel.trace.energies()[-1][1] == 0)
        self.assertEqual(self.panel.beat(token), 401)
        wait_for("the stop's mark", lambda: "station_stopped" in self.panel.trace.marks())

    def test_bad_input_changes_nothing_on_the_line(self):
        token = self.panel.pair()
        self.assertEqual(self.panel.keys(token, "right"), 204)
        self.panel.wait_beating(token, "the direction", lambda: self.panel.trace.commands()[-1][1] == "m")
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        cases = [
            ("no token", "POST", "/control/keys", "keys=up", None, {}, 401),
            ("a wrong token", "POST", "/control/keys", "keys=up", "0" * 32, {}, 401),
            ("q", "POST", "/control/keys", "keys=q", token, {}, 400),
            ("an unknown key", "POST", "/control/keys", "keys=up,jump", token, {}, 400),
            ("65 keys", "POST", "/control/keys", "keys=" + ",".join(["up"] * 65), token, {}, 400),
            ("a body over 1 KB", "POST", "/control/keys", "keys=up" + "&" * 1100, token, {}, 413),
            ("a wrong content type", "POST", "/control/keys", "keys=up", token, {"Content-Type": "text/plain"}, 415),
            ("a NUL byte", "POST", "/control/keys", "keys=up%00", token, {}, 400),
            ("broken percent-encoding", "POST", "/control/keys", "keys=u%p", token, {}, 400),
            ("a cut escape", "POST", "/control/keys", "keys=up%2", token, {}, 400),
            ("a second field", "POST", "/control/keys", "keys=up&keys=up", token, {}, 400),
            ("another method", "PUT", "/control/keys", "keys=up", token, form, 405),
            ("GET on a control path", "GET", "/control/keys", None, token, {}, 405),
            ("an escaped path", "POST", "/control/%6beys", "keys=up", token, {}, 404),
            ("the token in the URL", "POST", "/control/keys?token=" + token, "keys=up", None, {}, 401),
            ("another name as Host", "POST", "/control/keys", "keys=up", token, {"Host": "rebound.example"}, 421),
            ("another site's page", "POST", "/control/keys", "keys=up", token,
             {"Origin": "https://rebound.example"}, 403),
            ("the view's plain page", "POST", "/control/keys", "keys=up", token,
             {"Origin": "http://127.0.0.1:%d" % self.panel.port}, 403),
            ("a pairing for another name", "POST", "/control/pair", "code=" + self.panel.code(), None,
             {"Host": "rebound.example"}, 421),
        ]
        before = self.panel.trace.commands()
        for name, method, path, body, sent_token, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(self.panel.request(method, path, body, sent_token, headers)[0], status)
            self.assertEqual(self.panel.beat(token), 204)
        self.beating(token, 0.2)
        self.assertEqual(self.panel.trace.commands()[len(before):], [], "nothing reached the line")
        wait_for("the refusals' marks", lambda: "station_refused" in self.panel.trace.marks())

    def test_the_readmes_script_drives_the_carousel(self):
        with open(README) as f:
            script = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
        script = script.replace('"lab-pc", 8443', '"127.0.0.1", %d' % self.panel.port)
        script = script.replace('cafile="control-certificate.pem"', "cafile=%r" % self.panel.certificate)
        run = subprocess.run([sys.executable, "-c", script], input=self.panel.code() + "\n", capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        slots = run.stdout.replace("code: ", "", 1).split()  # the prompt of input()
        self.assertEqual(len(slots), 50, run.stdout)
        self.assertGreater(len(set(slots)), 5, "the carousel turned while the script read the slot")
        wait_for("the script's stop", lambda: self.panel.trace.energies()[-1][1] == 0)
        energies = [value for _, value in self.panel.trace.energies()]
        self.assertEqual(max(energies), 30)
        self.assertIn(("m", [ord("r")]), [(letter, values) for _, letter, values in self.panel.trace.commands()])
        wait_for("the stop's mark", lambda: "station_stopped" in self.panel.trace.marks())

    def test_every_refusal_is_told_with_the_time_and_the_peer(self):
        self.panel.request("POST", "/control/keys", "keys=up")
        line = wait_for("the refusal's line",
                        lambda: re.search(r"control \d\d:\d\d:\d\d 127\.0\.0\.1: refused: ", self.panel.stderr()))
        self.assertTrue(line)
        self.assertNotIn("Bearer", self.panel.stderr())


class ViewsPort(unittest.TestCase):
    def test_the_views_port_tells_the_state_too_without_a_way_to_drive(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        view_port = free_port()
        panel = Panel(folder.name, panel_options=("--serve", "127.0.0.1:%d" % view_port))
        self.addCleanup(panel.close)
        token = panel.pair()
        self.assertEqual(panel.keys(token, "right,up,up"), 204)
        panel.wait_beating(token, "energy 2", lambda: panel.trace.energies()[-1][1] == 2)

        def view(method, path, body=None):
            connection = http.client.HTTPConnection("127.0.0.1", view_port, timeout=5)
            connection.request(method, path, body=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
            response = connection.getresponse()
            answer = (response.status, response.read().decode())
            connection.close()
            return answer

        def views_state():
            panel.beat(token)
            status, body = view("GET", "/state")
            return status == 200 and json.loads(body)
        state = wait_for("the view's state", lambda: (lambda s: s if s and s["energy"] == 2 else None)(views_state()))
        self.assertEqual((state["direction"], state["controller"], state["ended"]), ("r", "127.0.0.1", False))
        self.assertEqual(view("POST", "/control/keys", "keys=up")[0], 405, "the view's port never controls")
        self.assertEqual(view("GET", "/control/keys")[0], 404)
        panel.end("q")
        self.assertEqual(panel.trace.energies()[-1][1], 0)

    def test_both_ports_serve_the_views_page_and_only_the_control_port_adds_the_station(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        view_port = free_port()
        panel = Panel(folder.name, panel_options=("--serve", "127.0.0.1:%d" % view_port))
        self.addCleanup(panel.close)
        connection = http.client.HTTPConnection("127.0.0.1", view_port, timeout=5)
        connection.request("GET", "/")
        views_page = connection.getresponse().read().decode()
        connection.close()
        status, control_page = panel.request("GET", "/")
        self.assertEqual(status, 200)
        for page in (views_page, control_page):
            self.assertIn('<canvas id="panel"', page)
        self.assertNotIn("/control/", views_page)
        self.assertNotIn('id="pairing"', views_page)
        self.assertIn('id="pairing"', control_page)
        self.assertTrue(control_page.startswith(views_page[:views_page.index("<!-- a port's own part -->")]),
                        "the control port's page is the view's with the station's part")


class ControlPortAlone(unittest.TestCase):
    """--control without --serve: the frames and the names of the view come with it."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.panel = Panel(folder.name, panel_options=("--serve-name", "lab.example"))
        self.addCleanup(self.panel.close)

    def test_the_stream_of_frames_begins_with_the_palette_and_a_whole_screen(self):
        connection = self.panel.connection()
        connection.request("GET", "/events")
        response = connection.getresponse()
        self.assertEqual((response.status, response.getheader("Content-Type")), (200, "application/octet-stream"))
        kinds = []
        while len(kinds) < 2:
            header = response.read(4)
            kinds.append(header[0])
            response.read(header[1] | header[2] << 8 | header[3] << 16)
        connection.close()
        self.assertEqual(kinds, [0, 1], "the palette, then a deflate stream's beginning")

    def test_a_serve_name_is_answered_and_another_name_is_not(self):
        port = self.panel.port
        self.assertEqual(self.panel.request("GET", "/state", headers={"Host": "lab.example:%d" % port})[0], 200)
        self.assertEqual(self.panel.request("GET", "/state", headers={"Host": "other.example:%d" % port})[0], 421)


class StalledStandardError(unittest.TestCase):
    """A terminal that stopped reading the panel's standard error (a pipe that is never read)
    holds neither the panel's loop nor its own keys, however often a station is refused."""

    def test_the_panel_goes_on_while_a_station_is_refused_many_times(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        simulator = subprocess.Popen([os.path.join(BIN, "mc_simulator")], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (simulator.terminate(), simulator.wait(5), simulator.stdout.close()))
        device = simulator.stdout.readline().strip()
        reading, writing = os.pipe()
        fcntl.fcntl(writing, fcntl.F_SETPIPE_SZ, 4096)  # full after some 40 lines
        port = free_port()
        trace = Trace(os.path.join(folder.name, "run.trace"))
        panel = subprocess.Popen(
            [os.path.join(BIN, "leitpult"), "--headless", "--port", device, "--trace", trace.path,
             "--control", "127.0.0.1:%d" % port],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=writing,
            env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder.name, "config")))
        os.close(writing)
        self.addCleanup(lambda: panel.poll() is None and (panel.kill(), panel.wait()))
        self.addCleanup(os.close, reading)
        told = b""
        while b"with the code" not in told:  # then never read again until the end
            told += os.read(reading, 4096)

        def type_keys(text):
            panel.stdin.write(text.encode())
            panel.stdin.flush()
        type_keys("j")
        wait_for("the energy 0 of the start", trace.energies)
        context = ssl.create_default_context(
            cafile=os.path.join(folder.name, "config", "karussell", "control-certificate.pem"))
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=5)
        for _ in range(400):
            connection.request("POST", "/control/keys", body="keys=up",
                               headers={"Content-Type": "application/x-www-form-urlencoded"})
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 401)
        connection.close()
        type_keys(CURSOR["right"] + CURSOR["up"])
        wait_for("the panel's own key on the line", lambda: trace.energies()[-1][1] == 1, seconds=3)

        drained = []
        drain = threading.Thread(target=lambda: drained.append(b"".join(iter(lambda: os.read(reading, 65536), b""))))
        drain.start()
        type_keys("q")
        self.assertEqual(panel.wait(10), 0)
        drain.join(5)
        told += drained[0]
        self.assertIn(b"lines left out", told)
        self.assertLess(told.count(b"refused: "), 400, "a second's lines at most, with a summary")


class WaysOutWithAStation(unittest.TestCase):
    """However the panel ends with a station paired, the motor goes off first, then the lease
    ends, then the port closes."""

    def run_case(self, how, simulator_options=(), status=None):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        panel = Panel(folder.name, simulator_options)
        self.addCleanup(panel.close)
        token = panel.pair()
        self.assertEqual(panel.keys(token, "right,up,up,up,up,up"), 204)
        panel.wait_beating(token, "energy 5", lambda: panel.trace.energies()[-1][1] == 5)
        if how == "silent MC":
            panel.simulator.send_signal(signal.SIGSTOP)
            self.addCleanup(lambda: panel.simulator.poll() is None and panel.simulator.send_signal(signal.SIGCONT))
            deadline = time.monotonic() + 10
            while panel.process.poll() is None and time.monotonic() < deadline:
                try:
                    panel.beat(token)
                except OSError:
                    break  # the panel closed its port on its way out
                time.sleep(0.1)
            result = panel.process.wait(5)
            panel.simulator.send_signal(signal.SIGCONT)
        else:
            result = panel.end(how)
        if status is not None:
            self.assertEqual(result, status)
        energies = panel.trace.energies()
        self.assertEqual(energies[-1][1], 0, "the motor's last command")
        marks = panel.trace.marks()
        self.assertIn("station_left", marks)
        with self.assertRaises(OSError, msg="the control port is closed"):
            socket.create_connection(("127.0.0.1", panel.port), timeout=1).close()

    def test_q(self):
        self.run_case("q", status=0)

    def test_sigterm(self):
        self.run_case(signal.SIGTERM, status=128 + signal.SIGTERM)

    def test_sigint(self):
        self.run_case(signal.SIGINT, status=128 + signal.SIGINT)

    def test_silent_mc(self):
        self.run_case("silent MC", status=1)


if __name__ == "__main__":
    unittest.main()

"""An installed tree (cmake --install into <build>/installed) as its users meet it: every command's
help; the modules zodata and plexotools in a plain python3 (and from the build tree) against the
installed norvane-simdata; a CMake project of someone else's over find_package(Norvane) placing an order
against the installed norvane-simterm; each installed header compiled on its own, and none internal. One
class per subsystem: `installed_tree_test.py CLASS`."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

INSTALLED = os.environ["NORVANE_INSTALLED"]
BUILD = os.environ["NORVANE_BUILD_DIR"]
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

BARS = {"bars": {"600000.SH": {"1d": [
    {"time": 1704124800000, "open": 10.0, "close": 10.5},
    {"time": 1704211200000, "open": 10.5, "close": 11.0},
    {"time": 1704297600000, "open": 11.0, "close": 11.5}]}}}


def eventually(pred, bound=60.0):
    until = time.monotonic() + bound
    while not pred():
        if time.monotonic() > until:
            return False
        time.sleep(0.01)
    return True


def slurp(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def end(child):
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


class InTempDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="norvane-installed-")
        self.addCleanup(self.dir.cleanup)
        self.root = self.dir.name

    def bin(self, name):
        return os.path.join(INSTALLED, "bin", name)


class Commands(InTempDir):
    def commands(self):
        folder = os.path.join(INSTALLED, "bin")
        return sorted(n for n in os.listdir(folder)
                      if os.path.isfile(os.path.join(folder, n)) and os.access(os.path.join(folder, n), os.X_OK))

    def test_every_command_prints_its_usage_and_ends_with_status_0(self):
        commands = self.commands()
        for name in ("norvane", "relay_link", "norvane-strategy", "norvane-simdata", "norvane-simterm",
                     "lot_sizer_demo"):
            self.assertIn(name, commands)
        for name in commands:
            with self.subTest(name):
                # No terminal, no display: a command that started its work instead would hang or fail.
                done = subprocess.run([self.bin(name), "--help"], cwd=self.root, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60,
                                      env=dict(os.environ, HOME=self.root, USERPROFILE=self.root))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage", done.stdout.lower())
                self.assertIn("--help", done.stdout)

    def test_the_lot_sizer_demo_sizes_its_samples(self):
        done = subprocess.run([self.bin("lot_sizer_demo")], cwd=self.root, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("按金额 10.0万 买入，单价 25.50 元，可买 3900 股 (39 手)", done.stdout)
        self.assertIn("按数量 5手 买入", done.stdout)
        done = subprocess.run([self.bin("lot_sizer_demo"), "--bogus"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("usage", done.stderr)


class PythonModules(InTempDir):
    def setUp(self):
        super().setUp()
        self.profile = os.path.join(self.root, "profile")
        os.makedirs(self.profile)
        fixture = os.path.join(self.root, "fixture.json")
        with open(fixture, "w") as f:
            json.dump(BARS, f)
        self.service = subprocess.Popen(
            [self.bin("norvane-simdata"), "--userprofile", self.profile,
             "--instance", "plexo", "--fixture", fixture],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.root, "simdata.err"), "w"),
            env=dict(os.environ, USERPROFILE=self.profile))
        self.addCleanup(end, self.service)
        announced = os.path.join(self.profile, ".brovik", "plexo")
        self.assertTrue(eventually(lambda: os.path.exists(os.path.join(announced, "running_status")) and
                                   os.path.exists(os.path.join(announced, "zodata.cfg"))),
                        slurp(os.path.join(self.root, "simdata.err")))

    def env(self, modules):
        # Market time whatever the machine's zone (NORVANE_TEST_TZ runs a pass in another one).
        env = dict(os.environ, USERPROFILE=self.profile, PYTHONPATH=modules, PYTHONUNBUFFERED="1",
                   TZ=os.environ.get("NORVANE_TEST_TZ") or "Asia/Shanghai")
        if os.environ.get("NORVANE_PRELOAD"):
            # The host is not instrumented, and its own allocations live to the end.
            env["LD_PRELOAD"] = os.environ["NORVANE_PRELOAD"]
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        return env

    def python(self, source, modules=None, name="run"):
        """A plain python3 running `source`, with its output in files."""
        script = os.path.join(self.root, name + ".py")
        with open(script, "w") as f:
            f.write(textwrap.dedent(source))
        self.out = os.path.join(self.root, name + ".out")
        self.err = os.path.join(self.root, name + ".err")
        child = subprocess.Popen([PYTHON, script], cwd=self.root, stdin=subprocess.DEVNULL,
                                 stdout=open(self.out, "w"), stderr=open(self.err, "w"),
                                 env=self.env(modules or os.path.join(INSTALLED, os.environ["NORVANE_PYTHON_DIR"])))
        self.addCleanup(end, child)
        return child

    def strategy(self, source):
        path = os.path.join(self.root, "strategy.py")
        with open(path, "w") as f:
            f.write(textwrap.dedent(source))
        return path

    def test_bars_a_back_test_and_its_index(self):
        script = self.strategy("""
            def handlebar(C):
                print("bar", C.barpos, flush=True)
            """)
        child = self.python(f"""
            import zodata, plexotools, sys
            bars = zodata.get_market_data_ex(["close"], ["600000.SH"], period="1d")
            print("closes", list(bars["600000.SH"]["close"]))
            result = plexotools.run_strategy_file({script!r}, {{"stock_code": "600000.SH", "period": "1d"}})
            print("result", type(result).__name__)
            index = result.get_backtest_index()
            print("columns", sorted(index.columns))
            print("rows", len(index))
            # One module, one state: the name a script sees is the module imported here.
            ns = sys.modules["plexotools.stgentry"]._namespace()
            print("same", ns["zodata"] is zodata, zodata.__file__.startswith({INSTALLED!r}))
            """)
        self.assertEqual(child.wait(120), 0, slurp(self.err))
        out = slurp(self.out)
        self.assertIn("closes [10.5, 11.0, 11.5]", out)
        self.assertIn("bar 0\nbar 1\nbar 2\n", out)
        self.assertIn("result BackTestResult", out)
        self.assertIn("'net_value'", out)
        self.assertIn("'total_asset'", out)
        self.assertIn("rows 3", out)
        self.assertIn("same True True", out)

    def test_ctrl_c_ends_a_back_test_at_its_next_bar_and_a_second_interrupts(self):
        go = os.path.join(self.root, "go")
        script = self.strategy(f"""
            import os, time
            def handlebar(C):
                print("bar", C.barpos, flush=True)
                if C.barpos == 0:
                    while not os.path.exists({go!r}):
                        time.sleep(0.005)
            """)
        child = self.python(f"""
            import plexotools
            result = plexotools.run_strategy_file({script!r}, {{"stock_code": "600000.SH", "period": "1d"}})
            print("rows", len(result.get_backtest_index()), flush=True)
            """)
        self.assertTrue(eventually(lambda: "bar 0" in slurp(self.out)), slurp(self.err))
        child.send_signal(signal.SIGINT)
        self.assertTrue(eventually(lambda: "stop requested" in slurp(self.err)), slurp(self.err))
        open(go, "w").close()
        self.assertEqual(child.wait(120), 0, slurp(self.err))
        out = slurp(self.out)
        self.assertNotIn("bar 1", out)
        self.assertIn("rows 1", out)  # the bar walked
        self.assertNotIn("KeyboardInterrupt", slurp(self.err))

        # A second Ctrl+C is Python's own: KeyboardInterrupt ends the run at once.
        os.remove(go)
        child = self.python(f"""
            import plexotools
            try:
                plexotools.run_strategy_file({script!r}, {{"stock_code": "600000.SH", "period": "1d"}})
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            """, name="again")
        self.assertTrue(eventually(lambda: "bar 0" in slurp(self.out)), slurp(self.err))
        child.send_signal(signal.SIGINT)
        self.assertTrue(eventually(lambda: "stop requested" in slurp(self.err)), slurp(self.err))
        child.send_signal(signal.SIGINT)
        self.assertEqual(child.wait(120), 0, slurp(self.err))
        self.assertIn("interrupted", slurp(self.out))
        self.assertNotIn("bar 1", slurp(self.out))

    def test_outside_a_run_ctrl_c_stays_python_s(self):
        child = self.python("""
            import time, zodata
            print("ready", flush=True)
            try:
                time.sleep(60)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            """)
        self.assertTrue(eventually(lambda: "ready" in slurp(self.out)), slurp(self.err))
        child.send_signal(signal.SIGINT)
        self.assertEqual(child.wait(60), 0, slurp(self.err))
        self.assertIn("interrupted", slurp(self.out))

    def test_the_build_tree_s_modules_find_the_build_s_kit_files(self):
        child = self.python("""
            import zodata
            bars = zodata.get_market_data_ex(["close"], ["600000.SH"], period="1d")
            print("closes", list(bars["600000.SH"]["close"]))
            """, modules=os.path.join(BUILD, "python"))
        self.assertEqual(child.wait(120), 0, slurp(self.err))
        self.assertIn("closes [10.5, 11.0, 11.5]", slurp(self.out))


class CMakePackage(InTempDir):
    def test_the_headers_are_installed_under_the_paths_they_are_included_by(self):
        include = os.path.join(INSTALLED, "include", "norvane")
        for header in ("trade/broker_desk/broker_desk.hpp", "trade/lot_sizer/lot_sizer.hpp", "common/value.hpp",
                       "utils/phrase_mask/phrase_mask.hpp", "signal_mill/signal_mill.hpp",
                       "network/relay_link.hpp", "front_shell/front_shell.hpp", "brovik/zotrader/zotrader.hpp",
                       # generated, and included by a public header
                       "brovik/zoconstant/zoconstant_table.hpp"):
            self.assertTrue(os.path.isfile(os.path.join(include, header)), header)
        self.assertFalse(os.path.exists(os.path.join(include, "testing")))
        self.assertFalse(os.path.exists(os.path.join(include, "trade", "broker_desk", "desk_test_support.hpp")))

    def test_a_project_over_find_package_builds_and_places_an_order(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trade", "broker_desk", "consumer")
        build = os.path.join(self.root, "build")
        cmake = os.environ["NORVANE_CMAKE_COMMAND"]
        configure = [cmake, "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + INSTALLED,
                     "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O0",
                     "-DCMAKE_CXX_COMPILER=" + os.environ["NORVANE_CXX_COMPILER"]]
        if shutil.which("ninja"):
            configure.append("-GNinja")
        if os.environ.get("NORVANE_SANITIZE"):
            # The tree's libraries are instrumented: so must the program be that links them.
            configure.append("-DCMAKE_CXX_FLAGS=-fsanitize=" + os.environ["NORVANE_SANITIZE"])
        for step in (configure, [cmake, "--build", build]):
            done = subprocess.run(step, capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        terminal = os.path.join(self.root, "terminal")
        os.makedirs(terminal)
        simterm = subprocess.Popen(
            [self.bin("norvane-simterm"), "--user-data", terminal, "--account", "8800001", "--fill", "none"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.root, "simterm.err"), "w"))
        self.addCleanup(end, simterm)
        self.assertTrue(eventually(lambda: os.path.exists(os.path.join(terminal, "simterm.port"))),
                        slurp(os.path.join(self.root, "simterm.err")))
        done = subprocess.run([os.path.join(build, "place_order"), terminal, "8800001", "600000.SH", "10.5", "200"],
                              cwd=self.root, capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, HOME=self.root, USERPROFILE=self.root))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("ordered: ", done.stdout)
        pending = [json.loads(line[len("pending: "):]) for line in done.stdout.splitlines()
                   if line.startswith("pending: ")]
        self.assertEqual(len(pending), 1, done.stdout)
        self.assertEqual(pending[0]["stock_code"], "600000.SH")
        self.assertEqual(pending[0]["volume"], 200)


class PublicHeaders(InTempDir):
    def headers(self):
        include = os.path.join(INSTALLED, "include", "norvane")
        found = []
        for folder, _, files in os.walk(include):
            found += [os.path.relpath(os.path.join(folder, f), include) for f in files]
        return found

    def test_no_internal_header_is_installed(self):
        headers = self.headers()
        self.assertIn("brovik/zotrader/zotrader.hpp", headers)
        internal = [h for h in headers if "internal" in h.split(os.sep)[:-1] or h.endswith("_internal.hpp")
                    or "/fuzz/" in h or "wire_fuzz" in h]
        self.assertEqual(internal, [])

    def test_each_installed_header_compiles_on_its_own(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "each_header")
        build = os.path.join(self.root, "build")
        cmake = os.environ["NORVANE_CMAKE_COMMAND"]
        configure = [cmake, "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + INSTALLED,
                     "-DNORVANE_INCLUDE_DIR=" + os.path.join(INSTALLED, "include", "norvane"),
                     "-DCMAKE_CXX_COMPILER=" + os.environ["NORVANE_CXX_COMPILER"]]
        if shutil.which("ninja"):
            configure.append("-GNinja")
        done = subprocess.run(configure, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        jobs = str(min(6, os.cpu_count() or 1))
        keep_going = ["--", "-k", "0"] if shutil.which("ninja") else ["--", "-k"]
        done = subprocess.run([cmake, "--build", build, "-j", jobs] + keep_going, capture_output=True, text=True,
                              timeout=280)
        failed = [line for line in done.stdout.splitlines() if line.startswith("FAILED:")]
        self.assertEqual(done.returncode, 0, "\n".join(failed) + "\n" + done.stdout[-4000:] + done.stderr[-2000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)

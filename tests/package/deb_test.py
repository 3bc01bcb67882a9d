"""The Debian package, built by CPack from the build folder under test (the
Debug build: the same install rules and CPack settings as scripts/package's
Release build, minutes quicker), installed with dpkg on this machine, used
from the installed path, and removed again.

Installing touches the machine, so this runs only as root (CI is), one run at
a time, and never where the package is already installed."""
import fcntl
import glob
import os
import re
import shutil
import tempfile
import time
import unittest

from support import BINARY, BUILD_DIR, base_env, log_messages, run, stdio_session

PACKAGE = "quorvane-coordinator-mcp"
PROGRAM = "/usr/bin/quorvane-coordinator-mcp"
MODULE = "/usr/lib/quorvane-coordinator/quorvane-coordinator-mongo.so"
UNIT = "/usr/lib/systemd/system/quorvane-coordinator.service"
# The template of a team server's instances, checked as one instance.
INSTANCE_UNIT = "/usr/lib/systemd/system/quorvane-coordinator@7781.service"
BALANCER_EXAMPLES = ("haproxy/quorvane-coordinator.cfg", "nginx/quorvane-coordinator.conf")
DEFAULTS = "/etc/default/quorvane-coordinator"
DOCS = "/usr/share/doc/quorvane-coordinator-mcp"
LOCK = "/run/lock/quorvane-coordinator-package-test.lock"


def installed():
    status = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout
    return status.endswith(" installed")


def skip_reason():
    if os.geteuid() != 0:
        return "installing a package needs root"
    if not BUILD_DIR or not os.path.isfile(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        return None  # a setup fault, reported by the test itself
    if run(["which", "dpkg"]).returncode != 0:
        return "no dpkg on this machine"
    return None


def take_lock():
    # Two runs at once would install over each other; dpkg's own lock fails
    # rather than waits.
    handle = open(LOCK, "w")
    deadline = time.monotonic() + 600
    while True:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return handle
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)


def needed_libraries(path):
    """The sonames an ELF file names as NEEDED."""
    dynamic = run(["readelf", "-d", path]).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def owning_package(soname):
    """The Debian package that installs a shared library found by the loader."""
    cache = run(["ldconfig", "-p"]).stdout
    m = re.search(r"^\s+" + re.escape(soname) + r" \(libc6,x86-64[^)]*\) => (\S+)$", cache, re.M)
    if not m:
        return None
    # With /lib a link to /usr/lib, dpkg may know a library by either name.
    real = os.path.realpath(m.group(1))
    for candidate in (m.group(1), real, real.replace("/usr/lib/", "/lib/", 1), "/usr" + m.group(1)):
        found = run(["dpkg-query", "-S", candidate])
        if found.returncode == 0:
            return found.stdout.split(":")[0].strip()
    return None


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD_DIR or not BINARY:
            raise RuntimeError("QC_BUILD_DIR and QC_BINARY must name the build under test")
        cls.work = tempfile.mkdtemp(prefix="qc-deb-")
        built = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.work])
        if built.returncode != 0:
            raise RuntimeError(f"cpack failed:\n{built.stdout}\n{built.stderr}")
        debs = glob.glob(os.path.join(cls.work, "*.deb"))
        if len(debs) != 1:
            raise RuntimeError(f"cpack made {debs}, not one package")
        cls.deb = debs[0]
        cls.version = run([BINARY, "--version"]).stdout.split()[-1]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_package_declares_what_it_is_and_needs(self):
        self.assertEqual(os.path.basename(self.deb), f"{PACKAGE}_{self.version}_amd64.deb")
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), self.version, "the package's version is the program's")
        depends = {d.split("(")[0].strip() for d in self.field("Depends").split(",")}

        # Every library the program or the module loads comes from a declared
        # dependency (dpkg-shlibdeps), not from luck on the build machine.
        staged = os.path.join(self.work, "root")
        self.assertEqual(run(["dpkg-deb", "-x", self.deb, staged]).returncode, 0)
        for path in (PROGRAM, MODULE):
            for soname in needed_libraries(staged + path):
                owner = owning_package(soname)
                self.assertIsNotNone(owner, f"{path} needs {soname}, which no package installs")
                self.assertIn(owner, depends, f"{path} needs {soname} from {owner}; Depends: {depends}")

        contents = run(["dpkg-deb", "-c", self.deb]).stdout
        modes = {}
        for line in contents.splitlines():
            parts = line.split()
            modes[parts[-1].lstrip(".")] = parts[0]
        expected = {
            PROGRAM: "-rwxr-xr-x",
            MODULE: "-rw-r--r--",
            f"{DOCS}/README.md": "-rw-r--r--",
            f"{DOCS}/copyright": "-rw-r--r--",
            UNIT: "-rw-r--r--",
            DEFAULTS: "-rw-------",  # may hold the bearer token
        }
        for path, mode in expected.items():
            self.assertEqual(modes.get(path), mode, f"{path} in\n{contents}")

        control = os.path.join(self.work, "control")
        self.assertEqual(run(["dpkg-deb", "-e", self.deb, control]).returncode, 0)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertIn(DEFAULTS, f.read().split(), "the admin's settings survive an upgrade")
        # Nothing is enabled or started on install (CPack's own scripts run
        # ldconfig, for the module under /usr/lib).
        for script in ("preinst", "postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            if os.path.exists(path):
                with open(path) as f:
                    self.assertNotRegex(f.read(), r"systemctl|deb-systemd|invoke-rc", script)

    def test_install_use_and_remove(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        lock = take_lock()
        self.addCleanup(lock.close)
        if installed():
            self.skipTest(f"{PACKAGE} is installed on this machine; the test leaves it alone")
        # Whatever happens below, the machine is left without the package.
        self.addCleanup(run, ["dpkg", "--purge", PACKAGE])

        done = run(["dpkg", "-i", self.deb], env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        files = [f for f in run(["dpkg-query", "-L", PACKAGE]).stdout.splitlines() if os.path.isfile(f)]
        self.assertIn(PROGRAM, files)

        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        env = base_env(home)
        # Found on PATH, as a client configuration names it.
        version = run(["quorvane-coordinator-mcp", "--version"], env=env)
        self.assertEqual((version.returncode, version.stdout), (0, f"{PACKAGE} {self.version}\n"))
        help_text = run(["quorvane-coordinator-mcp", "--help"], env=env)
        self.assertEqual(help_text.returncode, 0)
        self.assertIn(f"{home}/.local/share/quorvane-coordinator/coordinator_db.sqlite3", help_text.stdout)

        # A configuration copied from another server passes an argument.
        responses, stderr, status = stdio_session([PROGRAM, "--stdio"], env)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(responses[1]["result"]["serverInfo"], {"name": PACKAGE, "version": self.version})
        self.assertEqual(len(responses[2]["result"]["tools"]), 16)
        self.assertIn("Ignoring command-line arguments", log_messages(stderr))
        self.assertTrue(os.path.isfile(f"{home}/.local/share/quorvane-coordinator/coordinator_db.sqlite3"))

        # The installed program finds the installed MongoDB module: it gets as
        # far as the (refused) connection instead of failing to load it.
        uri = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300"
        _, stderr, status = stdio_session([PROGRAM], {**env, "MONGODB_URI": uri})
        self.assertEqual(status, 1)
        self.assertEqual(log_messages(stderr)[-1], "Failed to ping MongoDB", stderr)

        for example in BALANCER_EXAMPLES:
            self.assertIn(f"{DOCS}/examples/{example}", files)
        if run(["which", "systemd-analyze"]).returncode == 0:
            for unit in (UNIT, INSTANCE_UNIT):
                verify = run(["systemd-analyze", "verify", unit])
                self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                self.assertNotIn(os.path.basename(unit) + ":", verify.stderr, verify.stderr)
                # The sandboxing as systemd scores it (0 best, 10 worst); 2.0 or
                # better is the "OK" band, where the units are now.
                scored = run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", unit])
                self.assertEqual(scored.returncode, 0, scored.stdout[-2000:] + scored.stderr)
        self.assertFalse(glob.glob("/etc/systemd/system/*.wants/quorvane-coordinator*.service"),
                         "no unit is enabled on install")

        done = run(["dpkg", "--purge", PACKAGE])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertFalse(installed())
        self.assertEqual([f for f in files + [DEFAULTS] if os.path.lexists(f)], [], "purge leaves nothing behind")


if __name__ == "__main__":
    unittest.main(verbosity=2)

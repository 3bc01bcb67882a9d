"""scripts/run, as an MCP client starts it: on a first run it says on stderr
that it is building and that this happens once, and its stdout carries the
server's output alone. The build is stood in for by a fake cmake on PATH (a
real Release build takes minutes); scripts/run and scripts/setup are the real
ones, copied into a scratch clone so nothing lands in this checkout's build
folder."""
import os
import shutil
import subprocess
import stat
import unittest

from support import SOURCE_DIR, Scratch, run

# Configuring leaves a cache; building leaves a "server" that prints one line.
FAKE_CMAKE = """#!/bin/sh
if [ "$1" = "--build" ]; then
  mkdir -p "$2/src"
  printf '#!/bin/sh\\necho "{\\\\"server\\\\":true}"\\n' > "$2/src/quorvane-coordinator-mcp"
  chmod +x "$2/src/quorvane-coordinator-mcp"
  echo "[100%] Built target quorvane-coordinator-mcp"
else
  while [ $# -gt 0 ]; do [ "$1" = "-B" ] && mkdir -p "$2" && touch "$2/CMakeCache.txt"; shift; done
  echo "-- Configuring done"
fi
"""


class RunScriptTest(unittest.TestCase):
    def test_first_run_says_it_builds_once(self):
        scratch = Scratch(self)
        clone = scratch / "clone"
        os.makedirs(os.path.join(clone, "scripts"))
        for name in ("run", "setup"):
            shutil.copy(os.path.join(SOURCE_DIR, "scripts", name), os.path.join(clone, "scripts", name))
        bin_dir = scratch / "bin"
        os.mkdir(bin_dir)
        cmake = os.path.join(bin_dir, "cmake")
        with open(cmake, "w") as f:
            f.write(FAKE_CMAKE)
        os.chmod(cmake, stat.S_IRWXU)
        env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": scratch.path}

        first = run(["bash", os.path.join(clone, "scripts", "run")], env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stdout, '{"server":true}\n', "stdout is the server's alone")
        lines = first.stderr.splitlines()
        self.assertEqual(len(lines), 2, first.stderr)
        self.assertRegex(lines[0], r"^scripts/run: first run: building .*only this once")
        self.assertRegex(lines[1], r"^scripts/run: built; starting the server")
        self.assertNotIn("Configuring", first.stderr, "the build's own output stays out of the way")

        again = run(["bash", os.path.join(clone, "scripts", "run")], env=env, stdin=subprocess.DEVNULL)
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, '{"server":true}\n', ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)

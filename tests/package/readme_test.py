"""README's client blocks: every JSON and TOML block parses, and every server
it configures names either a program the package installs or a URL the server
serves. The command lines for Claude Code and VS Code are held to the same."""
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import tomllib
import unittest
import urllib.error
import urllib.parse
import urllib.request

from support import BINARY, BUILD_DIR, INITIALIZE, SOURCE_DIR, Scratch, base_env, run

PROGRAM = "quorvane-coordinator-mcp"
# Where the package puts programs on PATH.
PATH_DIR = "/usr/bin"
DEFAULT_PORT = 7778


def readme_blocks():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M)


def server_entries(config):
    """Every object in a client configuration that says how to reach a server."""
    if isinstance(config, dict):
        if any(k in config for k in ("command", "url", "httpUrl")):
            yield config
        for value in config.values():
            yield from server_entries(value)
    elif isinstance(config, list):
        for value in config:
            yield from server_entries(value)


def shell_commands(block):
    """The block's command lines, split as the shell would (no expansion)."""
    for line in block.replace("\\\n", " ").splitlines():
        line = line.split("  #")[0].strip()
        if line:
            # A comment may hold an apostrophe ("the agents' clients").
            argv = shlex.split(line, comments=True)
            if argv:
                yield argv


class ReadmeBlocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # What the package installs: the build's install rules staged under
        # the package's prefix, as CPack stages them.
        cls.stage = tempfile.mkdtemp(prefix="qc-readme-")
        for component in ("Unspecified", "service"):
            done = run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr", "--component", component],
                       env={**os.environ, "DESTDIR": cls.stage})
            if done.returncode != 0:
                raise RuntimeError(done.stdout + done.stderr)
        cls.installed = set()
        for folder, _, files in os.walk(cls.stage):
            for name in files:
                cls.installed.add(os.path.join(folder, name)[len(cls.stage):])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def setUp(self):
        self.urls = []

    def check_command(self, command, where):
        path = command if command.startswith("/") else os.path.join(PATH_DIR, command)
        self.assertIn(path, self.installed, f"{where}: {command} is not a program the package installs")
        self.assertTrue(os.access(self.stage + path, os.X_OK), f"{where}: {path} is not executable")

    def check_url(self, url, where, headers=None):
        u = urllib.parse.urlsplit(url)
        self.assertEqual((u.scheme, u.hostname, u.port, u.path), ("http", "localhost", DEFAULT_PORT, "/mcp"),
                         f"{where}: {url}")
        for name, value in (headers or {}).items():
            self.assertEqual(name, "Authorization", where)
            self.assertRegex(value, r"^Bearer \S+$", where)
        self.urls.append((url, where))

    def check_entry(self, entry, where):
        if "command" in entry:
            self.check_command(entry["command"], where)
            self.assertTrue(all(isinstance(a, str) for a in entry.get("args", [])), where)
            for name in entry.get("env", {}):
                self.assertIn(name, self.help_text(), f"{where}: {name} is not a setting of the server")
        else:
            self.check_url(entry.get("url") or entry.get("httpUrl"), where, entry.get("headers"))

    def help_text(self):
        if not hasattr(self, "_help"):
            self._help = run([BINARY, "--help"], env={"HOME": "/nonexistent"}).stdout
        return self._help

    def test_every_block_parses_and_names_what_the_package_provides(self):
        seen = {"json": 0, "toml": 0, "sh": 0}
        for n, (lang, block) in enumerate(readme_blocks(), 1):
            where = f"README block {n} ({lang})"
            if lang == "json":
                config = json.loads(block)
                entries = list(server_entries(config))
            elif lang == "toml":
                config = tomllib.loads(block)
                entries = list(config["mcp_servers"].values())
                for entry in entries:
                    if "bearer_token_env_var" in entry:
                        self.assertRegex(entry["bearer_token_env_var"], r"^[A-Z_][A-Z0-9_]*$", where)
            elif lang == "sh":
                entries = self.shell_entries(block, where)
            else:
                continue
            seen[lang] += 1
            for entry in entries:
                self.check_entry(entry, where)
        # A regex that stopped matching would otherwise pass on nothing.
        self.assertTrue(all(seen.values()), seen)
        self.assertTrue(self.urls)
        self.check_served()

    def shell_entries(self, block, where):
        """Servers configured by `claude mcp add` and `code --add-mcp`."""
        entries = []
        for argv in shell_commands(block):
            if argv[:3] == ["claude", "mcp", "add"]:
                if "--" in argv:
                    entries.append({"command": argv[argv.index("--") + 1]})
                else:
                    self.assertEqual(argv[argv.index("--transport") + 1], "http", where)
                    url = next(a for a in argv if a.startswith("http://"))
                    header = argv[argv.index("--header") + 1]
                    name, value = header.split(": ", 1)
                    entries.append({"url": url, "headers": {name: value}})
            elif argv[:2] == ["code", "--add-mcp"]:
                entries.append(json.loads(argv[2]))
            elif argv[0] == PROGRAM:
                self.check_command(argv[0], where)
        return entries

    def check_served(self):
        """Each URL, with its port swapped for a free one, answers an MCP
        initialize from the server under test, bearer token and all."""
        scratch = Scratch(self)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        token = "readme-test-token"
        env = {**base_env(scratch.path), "TRANSPORT_MODE": "http", "MCP_PORT": str(port), "MCP_AUTH_TOKEN": token}
        server = subprocess.Popen([BINARY], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.kill)
        for url, where in self.urls:
            local = url.replace(f"localhost:{DEFAULT_PORT}", f"127.0.0.1:{port}")
            request = urllib.request.Request(local, data=json.dumps(INITIALIZE).encode(), method="POST", headers={
                "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
                "Authorization": f"Bearer {token}"})
            deadline = time.monotonic() + 30
            while True:
                try:
                    with urllib.request.urlopen(request, timeout=10) as answer:
                        body = json.loads(answer.read())
                    break
                except urllib.error.URLError as e:
                    if isinstance(e, urllib.error.HTTPError) or time.monotonic() > deadline or server.poll() is not None:
                        raise AssertionError(f"{where}: {url} not served: {e}") from e
                    time.sleep(0.1)
            self.assertEqual(body["result"]["serverInfo"]["name"], PROGRAM, where)


if __name__ == "__main__":
    unittest.main(verbosity=2)

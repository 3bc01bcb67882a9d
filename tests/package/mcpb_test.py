"""The MCP bundle: built by packaging/make-mcpb from the program under test,
unpacked as a host unpacks it, its manifest checked by the bundle tool, and
the server started from the manifest's own command with the user
configuration's defaults filled in as a host fills them."""
import json
import os
import re
import stat
import unittest

from support import BINARY, SOURCE_DIR, Scratch, base_env, log_messages, run, stdio_session

CLIENTS = os.path.join(SOURCE_DIR, "tests", "clients", "node_modules")
NODE22 = os.path.join(CLIENTS, "node", "bin", "node")
MCPB_CLI = os.path.join(CLIENTS, "@anthropic-ai", "mcpb", "dist", "cli", "cli.js")


def fill(template, values):
    """${name} replaced from `values`; an unknown name is a fault of the manifest."""
    def one(m):
        if m.group(1) not in values:
            raise KeyError(f"{template} names ${{{m.group(1)}}}, which a host does not fill")
        return values[m.group(1)]
    return re.sub(r"\$\{([^}]+)\}", one, template)


class BundleTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch(self)
        bundle = self.scratch / "quorvane-coordinator-mcp.mcpb"
        made = run([os.path.join(SOURCE_DIR, "packaging", "make-mcpb"), BINARY, bundle])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.root = self.scratch / "unpacked"
        unpacked = run(["unzip", "-q", bundle, "-d", self.root])
        self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        with open(os.path.join(self.root, "manifest.json"), encoding="utf-8") as f:
            self.manifest = json.load(f)

    def test_manifest_is_valid_and_names_the_program(self):
        self.assertTrue(os.path.exists(NODE22), "tests/clients/node_modules is missing: run scripts/setup")
        checked = run([NODE22, MCPB_CLI, "validate", os.path.join(self.root, "manifest.json")])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        server = self.manifest["server"]
        self.assertEqual(server["type"], "binary")
        program = os.path.join(self.root, server["entry_point"])
        self.assertTrue(os.stat(program).st_mode & stat.S_IXUSR, "unpacked program is executable")
        version = run([program, "--version"]).stdout
        self.assertEqual(version, f"{self.manifest['name']} {self.manifest['version']}\n")
        self.assertEqual(sorted(os.listdir(self.root)), ["LICENSE", "README.md", "manifest.json", "server"])
        # Every setting a user can give maps to a variable the server reads.
        env = server["mcp_config"]["env"]
        self.assertEqual(sorted(env), ["COORDINATOR_DATA_DIR", "MONGODB_DATABASE", "MONGODB_URI"])
        self.assertEqual(sorted(env.values()), sorted(f"${{user_config.{k}}}" for k in self.manifest["user_config"]))

    def host_config(self, home, **given):
        """The command and environment a host starts: the unpack folder for
        ${__dirname}, the user's answers or else the defaults for
        ${user_config.*}, the home folder for ${HOME} inside defaults."""
        values = {"__dirname": self.root}
        for key, option in self.manifest["user_config"].items():
            answer = given.get(key, option.get("default", ""))
            values[f"user_config.{key}"] = fill(str(answer), {"HOME": home})
        config = self.manifest["server"]["mcp_config"]
        command = [fill(config["command"], values)] + [fill(a, values) for a in config.get("args", [])]
        env = {**base_env(home), **{k: fill(v, values) for k, v in config["env"].items()}}
        return command, env

    def test_server_starts_from_the_manifest(self):
        home = self.scratch / "home"
        os.mkdir(home)
        command, env = self.host_config(home)
        responses, stderr, status = stdio_session(command, env)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(responses[1]["result"]["serverInfo"]["version"], self.manifest["version"])
        self.assertEqual(len(responses[2]["result"]["tools"]), 16)
        # The defaults put the board where the server would by itself.
        self.assertTrue(os.path.isfile(f"{home}/.local/share/quorvane-coordinator/coordinator_db.sqlite3"), stderr)

        # The MongoDB module travels in the bundle and is found beside the
        # program: the server gets as far as the (refused) connection.
        uri = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300"
        command, env = self.host_config(home, mongodb_uri=uri)
        _, stderr, status = stdio_session(command, env)
        self.assertEqual(status, 1)
        self.assertEqual(log_messages(stderr)[-1], "Failed to ping MongoDB", stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The connection used at start-up: parsing the string, the ping and its
deadline, and that no message shows the password."""

import socket

import wire_support
from wire_support import WireTestCase


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ConnectTest(WireTestCase):
    def test_malformed_strings_never_show_the_password(self):
        cases = [
            "mongodb://alice:s3cr3tPw@127.0.0.1:notaport/",
            "mongodb://alice:s3cr3t%21Pw@[::1/?tls=true",
            "mongodb://alice:s3cr3tPw@127.0.0.1/?serverSelectionTimeoutMS=abc",
            "postgres://alice:s3cr3tPw@127.0.0.1/",
            "mongodb://alice:s3cr3t:Pw@127.0.0.1/",
        ]
        for uri in cases:
            with self.subTest(uri=uri):
                run = self.start("connect", uri=uri)
                line = run.result()
                self.assertTrue(line.startswith("ERR invalid connection string: "), line)
                self.assertNotIn("s3cr3t", line)
                # The driver library's own log stays silent too.
                self.assertEqual(run.stderr, "")

    def test_driver_text_that_quotes_the_password_is_masked(self):
        line = self.start("connect", uri="mongodb://alice:pw:s3cr3t@127.0.0.1/").result()
        self.assertEqual(line, 'ERR invalid connection string: Password "*****" must not have unescaped chars. '
                               "Percent-encode username and password according to RFC 3986")

    def test_connect_sends_nothing(self):
        self.assertEqual(self.start("connect").result(), "OK null")
        self.assertNoMoreRequests()


class PingTest(WireTestCase):
    # The ping is answered by the tests here, not by the handshake responder.
    AUTO_COMMANDS = ("endsessions",)

    def test_ping_command(self):
        run = self.start("ping", 10000)
        request = self.server.receives(timeout=wire_support.RECEIVE_TIMEOUT)
        self.assertEqual(request.command_name, "ping")
        self.assertEqual(dict(request.doc), {"ping": 1, "$db": "admin"})
        request.replies()
        self.assertEqual(run.result(), "OK null")

    def test_ping_refused(self):
        run = self.start("ping", 10000)
        request = self.server.receives(timeout=wire_support.RECEIVE_TIMEOUT)
        request.command_err(code=13, errmsg="command ping requires authentication")
        self.assertEqual(run.result(), "ERR command ping requires authentication")

    def test_deadline_bounds_server_selection(self):
        # The string asks for a minute; the deadline of one second wins. The
        # driver's own time limit (not a speed assertion) catches a hang.
        uri = "mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=60000&connectTimeoutMS=60000" % closed_port()
        line = self.start("ping", 1000, uri=uri).result()
        self.assertTrue(line.startswith("ERR No suitable servers found"), line)

    def test_deadline_bounds_a_silent_server(self):
        uri = "mongodb://127.0.0.1:%d/?socketTimeoutMS=60000&serverSelectionTimeoutMS=60000" % self.port
        # Deadline long enough for the handshake to reach the ping on a busy
        # machine; the ping itself is never answered.
        run = self.start("ping", 4000, uri=uri)
        request = self.server.receives(timeout=wire_support.RECEIVE_TIMEOUT)
        self.assertEqual(request.command_name, "ping")
        # No reply: the socket time-out, capped to the deadline, ends the wait.
        line = run.result()
        self.assertTrue(line.startswith("ERR "), line)

    def test_expired_deadline(self):
        self.assertEqual(self.start("ping", 0).result(), "ERR deadline exceeded before connecting")


if __name__ == "__main__":
    wire_support.main()

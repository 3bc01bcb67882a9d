#!/usr/bin/env python3
"""The team server on this machine: one instance against three behind a
balancer (HAProxy, and nginx when installed), all on one MongoDB
(mongo-java-server on loopback), with the configurations shipped in
packaging/; and the delay from a write through one instance to the board
event on another.

    team_bench.py --server BIN --mongo-uri URI [--out bench/RESULTS.md] [--quick]

Prints the figures and, with --out, puts them in their own section of that
file (replacing the section of an earlier run). Every count is bounded;
nothing is compared with a budget here: the figures are for reading.
"""

import argparse
import datetime
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "scale"))

import team  # noqa: E402

SECTION = "## Team server: instances behind a balancer"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def fmt_ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def drive(port, clients, each):
    """`clients` threads, one keep-alive connection each, `each` stateless
    coordinator_create_human_task calls each. Gives (req/s, latencies, failures)."""
    latencies, failures = [], [0]
    lock = threading.Lock()
    start = threading.Barrier(clients + 1)

    def run(n):
        client = team.Client(port)
        mine = []
        start.wait()
        try:
            for i in range(each):
                t0 = time.perf_counter()
                ok = team.create_task(client, "bench %d %d" % (n, i))
                took = time.perf_counter() - t0
                if ok:
                    mine.append(took)
                else:
                    with lock:
                        failures[0] += 1
        finally:
            client.close()
            with lock:
                latencies.extend(mine)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join(600)
    elapsed = time.perf_counter() - t0
    return len(latencies) / elapsed, latencies, failures[0]


def health_latencies(port, count):
    """GET /health on one keep-alive connection: the hop without the server's work."""
    client = team.Client(port)
    out = []
    try:
        for _ in range(count):
            t0 = time.perf_counter()
            status, _, _ = client.send("GET", "/health")
            out.append(time.perf_counter() - t0)
            if status != 200:
                raise SystemExit("/health answered %d" % status)
    finally:
        client.close()
    return out


def interleaved(direct_port, balancer_port, measure, rounds, count):
    """`measure(port, count)` in turns on both paths, so that the machine's
    other work weighs on both alike. Gives (direct, through) latencies."""
    direct, through = [], []
    for _ in range(rounds):
        direct += measure(direct_port, count)
        through += measure(balancer_port, count)
    return direct, through


def sequential_writes(port, count):
    return drive(port, 1, count)[1]


def announcement_delays(instances, samples):
    """Write through the last instance, time until the first instance's board
    hears it; the writes are spread over the polling interval."""
    listener, writer_instance = instances[0], instances[-1]
    stream = team.EventStream(listener.port)
    writer = team.Client(writer_instance.port)
    delays = []
    try:
        if stream.wait_for("ready") is None:
            raise SystemExit("no ready event")
        for i in range(samples):
            # A pause that is not a multiple of the interval, so the writes
            # land at different points of the polling cycle.
            time.sleep(0.37 + 0.13 * (i % 5))
            seen = stream.count()
            t0 = time.monotonic()
            if not team.create_task(writer, "announce %d" % i):
                raise SystemExit("a write failed")
            heard = stream.wait_for("change", after=seen, timeout=20)
            if heard is None:
                raise SystemExit("the other instance's board never heard a write")
            delays.append(heard - t0)
    finally:
        writer.close()
        stream.close()
    return delays


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--mongo-uri", required=True)
    parser.add_argument("--out")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--build-kind", default="Release")
    args = parser.parse_args()
    os.environ["QC_BINARY"] = args.server
    os.environ.setdefault("MONGOC_DISABLE_SHM", "1")

    clients = 8
    each = 60 if args.quick else 200
    sequential = 200 if args.quick else 600
    samples = 8 if args.quick else 20
    rows = []

    def add(area, measure, result):
        rows.append((area, measure, result))
        print("%-10s %-70s %s" % (area, measure, result), flush=True)

    kinds = [k for k in (team.HAProxy, team.Nginx) if not team.balancer_missing(k)]
    if not kinds:
        raise SystemExit("neither haproxy nor nginx is installed (scripts/setup)")

    # One instance behind each balancer: the balancer's cost per request is
    # the difference of one client's sequential latency through it and direct.
    for kind in kinds:
        one = team.Team(kind, args.mongo_uri, instances=1)
        try:
            port = one.instances[0].port
            drive(port, clients, 40)  # warm-up (mongo-java-server's JIT among others)
            direct, through = interleaved(port, one.balancer.port, health_latencies, 5, sequential // 5)
            add(kind.name, "GET /health, 1 client: p50 direct / through %s (the hop alone)" % kind.name,
                "%s / %s" % (fmt_ms(statistics.median(direct)), fmt_ms(statistics.median(through))))
            direct, through = interleaved(port, one.balancer.port, sequential_writes, 5, sequential // 5)
            add(kind.name, "1 client, sequential writes: p50 direct / through %s" % kind.name,
                "%s / %s" % (fmt_ms(statistics.median(direct)), fmt_ms(statistics.median(through))))
            add(kind.name, "the balancer's cost per write (p50 difference)",
                fmt_ms(statistics.median(through) - statistics.median(direct)))
            rate, lat, failed = drive(port, clients, each)
            add(kind.name, "%d clients, 1 instance direct: req/s, p50 / p99" % clients,
                "%.0f req/s, %s / %s%s" % (rate, fmt_ms(percentile(lat, 50)), fmt_ms(percentile(lat, 99)),
                                         ", %d failed" % failed if failed else ""))
            rate, lat, failed = drive(one.balancer.port, clients, each)
            add(kind.name, "%d clients, 1 instance through %s: req/s, p50 / p99" % (clients, kind.name),
                "%.0f req/s, %s / %s%s" % (rate, fmt_ms(percentile(lat, 50)), fmt_ms(percentile(lat, 99)),
                                         ", %d failed" % failed if failed else ""))
        finally:
            one.stop()

        three = team.Team(kind, args.mongo_uri, instances=3)
        try:
            drive(three.balancer.port, 1, 50)
            rate, lat, failed = drive(three.balancer.port, clients, each)
            add(kind.name, "%d clients, 3 instances through %s: req/s, p50 / p99" % (clients, kind.name),
                "%.0f req/s, %s / %s%s" % (rate, fmt_ms(percentile(lat, 50)), fmt_ms(percentile(lat, 99)),
                                         ", %d failed" % failed if failed else ""))
            if kind is kinds[0]:
                delays = announcement_delays(three.instances, samples)
                add("live", "write through instance C to the event on A's board, polling every 1 s "
                    "(%d writes): p50 / max" % samples,
                    "%s / %s" % (fmt_ms(statistics.median(delays)), fmt_ms(max(delays))))
        finally:
            three.stop()

    if args.out:
        load = os.getloadavg()
        lines = [SECTION, "",
                 "Generated by `bench/team_bench.py` (%s build; %s). Everything on 127.0.0.1 on one %d-CPU "
                 "machine: the instances, the balancer, mongo-java-server (in memory, no change streams, so the "
                 "board polls) and the Python clients share the cores, so three instances cannot be faster than "
                 "one here: the figures show the balancer's cost and that nothing is lost, not the gain of more "
                 "machines. Each write is a stateless coordinator_create_human_task on a keep-alive connection."
                 % (args.build_kind, datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                    os.cpu_count()),
                 "",
                 "- Load average when it ended: %.2f %.2f %.2f (a shared machine)." % load,
                 "- The announcement delay is the time from a write's answer on C to the event on A's open "
                 "board stream, with the board polling `dbStats` once a second (`MONGODB_CHANGE_POLL_MS`, "
                 "1000); the goal with polling is 2.5 s at most. With a change stream (a replica set) the "
                 "event follows the write by a round trip; mongo-java-server has none, so that case is not "
                 "measured here.",
                 "- The balancer's cost: the same client's latency through the balancer and direct to the "
                 "instance, in turns; `GET /health` shows the hop alone, without the server's work.",
                 "",
                 "| Area | Measure | Result |", "|---|---|---|"]
        lines += ["| %s | %s | %s |" % row for row in rows]
        section = "\n".join(lines) + "\n"
        text = open(args.out).read() if os.path.exists(args.out) else ""
        at = text.find(SECTION)
        if at >= 0:
            end = text.find("\n## ", at + len(SECTION))
            text = text[:at] + section + (text[end + 1:] if end >= 0 else "")
        else:
            text = text.rstrip("\n") + "\n\n" + section
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()

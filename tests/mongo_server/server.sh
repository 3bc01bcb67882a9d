#!/usr/bin/env bash
# The live MongoDB wire server of the mongo-server tests (mongo-java-server,
# in memory, on a free loopback port).
#
#   server.sh fetch          jars into the cache folder (Maven), launcher compiled
#   server.sh start STATE    starts a server; STATE/uri names it, or
#                            STATE/unavailable says why there is none
#   server.sh stop STATE     stops the server that start left in STATE
#
# fetch is run by scripts/setup; start and stop by CTest, as the setup and
# cleanup of the mongo_server fixture, so one server serves a whole ctest run.
# With COORDINATOR_TEST_MONGODB_URI set, start starts nothing: the tests use
# that server instead.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/quorvane-coordinator/mongo-java-server"
# Whatever the server outlives, it stops after this long.
MOST_SECONDS=5400
START_SECONDS=60

# The cache is current when it was made from these two files as they are now.
stamp() {
  cat "$HERE/pom.xml" "$HERE/MongoTestServer.java" | sha256sum | cut -d' ' -f1
}

fetch() {
  local want
  want=$(stamp)
  [[ "$(cat "$CACHE/stamp" 2>/dev/null)" == "$want" ]] && return 0
  for tool in mvn javac; do
    if ! command -v "$tool" >/dev/null; then
      echo "setup: no $tool: the mongo-server tests will be skipped" >&2
      return 0
    fi
  done
  echo "setup: fetching mongo-java-server with Maven into $CACHE" >&2
  rm -rf "$CACHE"
  mkdir -p "$CACHE/classes"
  if ! mvn -B -q --no-transfer-progress -Dstyle.color=never -f "$HERE/pom.xml" \
      dependency:copy-dependencies -DoutputDirectory="$CACHE/lib" >"$CACHE/maven.log" 2>&1; then
    echo "setup: Maven could not fetch mongo-java-server (see $CACHE/maven.log):" \
      "the mongo-server tests will be skipped" >&2
    return 0
  fi
  if ! javac -d "$CACHE/classes" -cp "$CACHE/lib/*" "$HERE/MongoTestServer.java" >"$CACHE/javac.log" 2>&1; then
    echo "setup: the test server's launcher did not compile (see $CACHE/javac.log)" >&2
    return 0
  fi
  echo "$want" >"$CACHE/stamp"
}

start() {
  local state=$1
  rm -rf "$state"
  mkdir -p "$state"
  if [[ -n "${COORDINATOR_TEST_MONGODB_URI:-}" ]]; then
    echo "using the server named by COORDINATOR_TEST_MONGODB_URI; none started"
    return 0
  fi
  if [[ "$(cat "$CACHE/stamp" 2>/dev/null)" != "$(stamp)" ]]; then
    echo "mongo-java-server is not in $CACHE (run scripts/setup, which needs Maven, javac and Maven Central)" \
      | tee "$state/unavailable"
    return 0
  fi
  if ! command -v java >/dev/null; then
    echo "no java to run mongo-java-server (run scripts/setup)" | tee "$state/unavailable"
    return 0
  fi
  # Detached from CTest's pipes, so CTest does not wait for it; it watches
  # CTest (this script's parent) and ends with it.
  setsid java -Xmx512m -Xss512k -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -cp "$CACHE/classes:$CACHE/lib/*" \
    MongoTestServer "$state/port" "$PPID" "$MOST_SECONDS" </dev/null >"$state/server.log" 2>&1 &
  echo $! >"$state/pid"
  local waited=0
  while [[ ! -s "$state/port" ]]; do
    if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then
      echo "mongo-java-server exited at start-up:"
      cat "$state/server.log"
      return 1
    fi
    if ((waited >= START_SECONDS * 10)); then
      echo "mongo-java-server did not report its port within $START_SECONDS s"
      cat "$state/server.log"
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "mongodb://127.0.0.1:$(cat "$state/port")" >"$state/uri"
  echo "mongo-java-server on $(cat "$state/uri") (pid $(cat "$state/pid"), log $state/server.log)"
}

stop() {
  local state=$1 pid
  pid=$(cat "$state/pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  return 0
}

case "${1:-}" in
  fetch) fetch ;;
  start) start "$2" ;;
  stop) stop "$2" ;;
  *) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac

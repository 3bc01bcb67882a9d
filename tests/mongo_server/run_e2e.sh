#!/bin/sh
# run_e2e.sh STATE NODE SUITE: runs one end-to-end suite with every server it
# starts on MongoDB: COORDINATOR_TEST_MONGODB_URI if set, else the fixture's
# test server in STATE. Without either it exits 77, which CTest counts as
# skipped, after saying why.
state=$1 node=$2 suite=$3
uri=${COORDINATOR_TEST_MONGODB_URI:-}
if [ -z "$uri" ]; then
  uri=$(head -n 1 "$state/uri" 2>/dev/null)
  # mongo-java-server refuses $text ("unknown operator: $search").
  QC_E2E_NO_TEXT_SEARCH=1
  export QC_E2E_NO_TEXT_SEARCH
fi
if [ -z "$uri" ]; then
  echo "skipped: no MongoDB test server: $(cat "$state/unavailable" 2>/dev/null || echo "none in $state")"
  exit 77
fi
dir=$(mktemp -d) || exit 1
QC_E2E_MONGODB_URI="$uri" COORDINATOR_DATA_DIR="$dir" "$node" --test "$suite"
rc=$?
rm -rf "$dir"
exit $rc

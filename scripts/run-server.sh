#!/usr/bin/env bash
# Builds the native programs and runs the seat server as a service of the Linux stand-in
# service manager, with the sample model file. Everything it touches lives under
# build/run-root, so a try-out changes no machine-wide setting.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh native
cmake --preset server >/dev/null
cmake --build --preset server --target QavlinServer qavenv qavclient qavusage >/dev/null

export QAVLIN_ROOT=$PWD/build/run-root
mkdir -p "$QAVLIN_ROOT"
bin=$PWD/build/server
port=7611
"$bin/tools/qavenv" set QAV_LIN_LICENSE "$PWD/samples/models.lic"
"$bin/tools/qavenv" set QAV_LIN_LOGFILE "$QAVLIN_ROOT/activity.log"
"$bin/service/QavlinServer" -install
"$bin/service/QavlinServer" -start
echo
"$bin/service/QavlinServer" -info

# Running is not yet answering: wait until the port listens (without connecting, which
# would cost a line in the activity log), and say so only then.
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' $port) [0-9A-F:]* 0A " /proc/net/tcp; }
# A start reads the model file and binds at once; 30 s leaves room for a machine busy with other work.
for _ in $(seq 1 300); do
    listening && break
    sleep 0.1
done
if ! listening; then
    echo "The service does not answer on port $port: see $QAVLIN_ROOT/activity.log" \
        "and $QAVLIN_ROOT/events.log." >&2
    exit 1
fi
cat <<MSG

The seat server answers on 127.0.0.1:$port (models CAM: 5 seats, CAE: 2, VIEWER: 10).
  take a seat:     $bin/tools/qavclient 127.0.0.1 $port take CAM
  give it back:    $bin/tools/qavclient 127.0.0.1 $port give CAM
  seats in use:    QAVLIN_ROOT=$QAVLIN_ROOT $bin/tools/qavusage now
  usage history:   QAVLIN_ROOT=$QAVLIN_ROOT $bin/tools/qavusage collect --db $QAVLIN_ROOT/usage.db
                   $bin/tools/qavusage report --db $QAVLIN_ROOT/usage.db --format html --output usage.html
  metrics, page:   QAVLIN_ROOT=$QAVLIN_ROOT $bin/tools/qavusage serve   (then http://127.0.0.1:9737/)
  activity log:    $QAVLIN_ROOT/activity.log
  events:          $QAVLIN_ROOT/events.log
  stop / remove:   QAVLIN_ROOT=$QAVLIN_ROOT $bin/service/QavlinServer -stop   (or -remove)
MSG

#!/usr/bin/env bash
# Builds the native programs and runs the seat server as a service of the Linux stand-in
# service manager, with the sample model file. Everything it touches lives under
# build/run-root, so a try-out changes no machine-wide setting.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target QavlinServer qavenv qavclient >/dev/null

export QAVLIN_ROOT=$PWD/build/run-root
mkdir -p "$QAVLIN_ROOT"
bin=$PWD/build/linux
"$bin/tools/qavenv" set QAV_LIN_LICENSE "$PWD/samples/models.lic"
"$bin/tools/qavenv" set QAV_LIN_LOGFILE "$QAVLIN_ROOT/activity.log"
"$bin/service/QavlinServer" -install
"$bin/service/QavlinServer" -start
echo
"$bin/service/QavlinServer" -info
cat <<MSG

The seat server answers on 127.0.0.1:7611 (models CAM: 5 seats, CAE: 2, VIEWER: 10).
  take a seat:     $bin/tools/qavclient 127.0.0.1 7611 take CAM
  give it back:    $bin/tools/qavclient 127.0.0.1 7611 give CAM
  activity log:    $QAVLIN_ROOT/activity.log
  events:          $QAVLIN_ROOT/events.log
  stop / remove:   QAVLIN_ROOT=$QAVLIN_ROOT $bin/service/QavlinServer -stop   (or -remove)
MSG

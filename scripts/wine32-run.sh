#!/usr/bin/env bash
# wine-run.sh in the 32-bit lane: the CTest emulator of the win32 preset.
QAV_WINE_LANE=32 exec "$(dirname "${BASH_SOURCE[0]}")/wine-run.sh" "$@"

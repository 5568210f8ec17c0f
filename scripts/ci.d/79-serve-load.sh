#!/usr/bin/env bash
# The dashboard's load figures: provctl serve over a history of 1 000 000 audit records,
# idle and with 50 clients polling /api/summary once a second (bench/serve_bench.sh, 30 s
# windows). Prints requests/s and CPU against the target of 5 % of one core; figures are
# read, not asserted (shared machines are noisy). About two minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash bench/serve_bench.sh 1000000 30 50

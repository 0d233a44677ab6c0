# The load harness's helpers for a section that starts Redis and the server and measures cells:
# what the table, profile and queues sections share, in the order they build on each other.
source "$BENCH/lib/common.sh"
source "$BENCH/lib/frames.sh"
source "$BENCH/lib/processes.sh"
source "$BENCH/lib/data.sh"
source "$BENCH/lib/cells.sh"

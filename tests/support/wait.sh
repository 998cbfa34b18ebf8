# Waiting on events in the shell tests (source it). The limit is wall-clock time, a safety net
# and not a measure: on a busy machine a wait only gets longer, however slow each check is.

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds (status 0), or
# returns 1 once SECONDS have passed.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

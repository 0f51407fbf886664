# Sourced by the CI scripts: runs commands side by side, as many at once as there are cores,
# each with its output in a log file that is printed whole when the command ends.
#   parallel_start <name> <log file> <command...>   starts one, after waiting for a free core
#   parallel_wait                                   waits for all; fails naming those that failed
# A failed command's failing lines are printed again at the very end: a CI log is often read
# from its tail, where the whole log of a shard that failed early has long scrolled away.
parallel_jobs=${PELLIX_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
declare -A parallel_name_of=() parallel_log_of=()
parallel_failed=()
parallel_failure_lines=()
parallel_running=0

parallel_finish_one() {
  local pid="" status=0 running
  wait -n -p pid || status=$?
  # bash 5.2's wait -n can miss a command that ended while this shell ran another (the cat
  # below): it then names none, or answers that nothing is left to wait for. Such a command is
  # one of those still counted as running whose process is gone; wait <pid> still returns its
  # status.
  while [ -z "${pid:-}" ]; do
    status=0
    for running in "${!parallel_name_of[@]}"; do
      if ! kill -0 "$running" 2>/dev/null; then
        pid=$running
        wait "$pid" || status=$?
        break
      fi
    done
    [ -n "${pid:-}" ] || { sleep 1; wait -n -p pid || status=$?; }
  done
  parallel_running=$((parallel_running - 1))
  echo "== ${parallel_name_of[$pid]}"
  cat "${parallel_log_of[$pid]}"
  if [ "$status" -ne 0 ]; then
    parallel_failed+=("${parallel_name_of[$pid]}")
    parallel_failure_lines+=("== ${parallel_name_of[$pid]} (exit $status)
$(grep -E -m 40 -A 4 '^\[  FAILED  \]|Failure$|: error:|Sanitizer|runtime error|stalled|Timeout|timed out' \
      "${parallel_log_of[$pid]}")
$(tail -n 15 "${parallel_log_of[$pid]}")")
  fi
  unset 'parallel_name_of[$pid]' 'parallel_log_of[$pid]'
}

parallel_start() {
  local name=$1 log=$2
  shift 2
  [ "$parallel_running" -lt "$parallel_jobs" ] || parallel_finish_one
  "$@" >"$log" 2>&1 &
  parallel_name_of[$!]=$name
  parallel_log_of[$!]=$log
  parallel_running=$((parallel_running + 1))
}

parallel_wait() {
  while [ "$parallel_running" -gt 0 ]; do parallel_finish_one; done
  if [ ${#parallel_failed[@]} -gt 0 ]; then
    printf '%s\n' "${parallel_failure_lines[@]}" >&2
    printf 'failed: %s\n' "${parallel_failed[@]}" >&2
    return 1
  fi
}

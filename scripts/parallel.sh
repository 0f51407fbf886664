# Sourced by the CI scripts: runs commands side by side, as many at once as there are cores,
# each with its output in a log file that is printed whole when the command ends.
#   parallel_start <name> <log file> <command...>   starts one, after waiting for a free core
#   parallel_wait                                   waits for all; fails naming those that failed
# A failed command's failing lines are printed again at the very end: a CI log is often read
# from its tail, where the whole log of a shard that failed early has long scrolled away.
# A command whose only fault is LeakSanitizer's own crash at exit (its tracer can fault on a
# thread that is just ending, such as a media library's worker; it then checks nothing) runs once
# more: every test had passed, and no leak check was made. A leak it finds, or any other failure,
# fails as before.
parallel_jobs=${PELLIX_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
declare -A parallel_name_of=() parallel_log_of=() parallel_command_of=() parallel_retried=()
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
  local name=${parallel_name_of[$pid]} log=${parallel_log_of[$pid]} command=${parallel_command_of[$pid]}
  unset 'parallel_name_of[$pid]' 'parallel_log_of[$pid]' 'parallel_command_of[$pid]'
  if [ "$status" -ne 0 ] && [ -z "${parallel_retried[$name]:-}" ] && parallel_only_leak_checker_crashed "$log"; then
    echo "== $name: LeakSanitizer crashed at exit after every test had passed; it runs again"
    tail -n 5 "$log"
    parallel_retried[$name]=1
    eval "parallel_launch \"\$name\" \"\$log\" $command"
    return 0
  fi
  echo "== $name"
  cat "$log"
  if [ "$status" -ne 0 ]; then
    parallel_failed+=("$name")
    parallel_failure_lines+=("== $name (exit $status)
$(grep -E -m 40 -A 4 '^\[  FAILED  \]|Failure$|: error:|Sanitizer|runtime error|stalled|Timeout|timed out' \
      "$log")
$(tail -n 15 "$log")")
  fi
}

# True when a log shows LeakSanitizer's own fatal error and nothing else that fails: no failed
# test, no sanitizer report, no test program that stopped before its summary.
parallel_only_leak_checker_crashed() {
  grep -q 'LeakSanitizer has encountered a fatal error' "$1" &&
    grep -q '^\[  PASSED  \]' "$1" &&
    ! grep -q -E '^\[  FAILED  \]|^==[0-9]+==ERROR: |SUMMARY: [A-Za-z]+Sanitizer|runtime error:' "$1"
}

parallel_launch() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  parallel_name_of[$!]=$name
  parallel_log_of[$!]=$log
  parallel_command_of[$!]=$(printf '%q ' "$@")
  parallel_running=$((parallel_running + 1))
}

parallel_start() {
  [ "$parallel_running" -lt "$parallel_jobs" ] || parallel_finish_one
  parallel_launch "$@"
}

parallel_wait() {
  while [ "$parallel_running" -gt 0 ]; do parallel_finish_one; done
  if [ ${#parallel_failed[@]} -gt 0 ]; then
    printf '%s\n' "${parallel_failure_lines[@]}" >&2
    printf 'failed: %s\n' "${parallel_failed[@]}" >&2
    return 1
  fi
}

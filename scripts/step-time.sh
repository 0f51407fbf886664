# Sourced by the CI scripts: prints a step's wall and CPU time (user + system of the script's
# finished children), so that a phase's log tells its build from its tests: .ci/run prints only
# each phase's whole, and a build and its tests are cut in different ways.
#   step_begin          marks the start of a step
#   step_end <name>     prints "== time: <name> <wall> s wall <cpu> s cpu" since the mark
step_ticks=$(getconf CLK_TCK 2>/dev/null || echo 100)
step_read_cpu() {  # this shell's waited-for children's user + system seconds, into $step_cpu
  local stat
  stat=$(</proc/$$/stat)
  # After the command name's closing parenthesis: field 3 (the state) onwards; cutime and cstime
  # are fields 16 and 17.
  read -r -a stat <<<"${stat##*) }"
  step_cpu=$(((stat[13] + stat[14]) / step_ticks))
}
step_begin() {
  step_started=$SECONDS
  step_read_cpu
  step_cpu_before=$step_cpu
}
step_end() {
  step_read_cpu
  printf '== time: %s %d s wall %d s cpu\n' "$1" $((SECONDS - step_started)) \
    $((step_cpu - step_cpu_before))
}

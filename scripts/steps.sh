# shellcheck shell=bash
# Step headings for the long scripts: `step "title"` prints the heading and,
# for the step before it, how long that took. `step_end` closes the last step.

step_title=""
step_start=$SECONDS
step() {
  step_end
  step_title=$*
  step_start=$SECONDS
  printf '\n== %s\n' "$*" >&2
}
step_end() {
  if [ -n "$step_title" ]; then
    printf '   (%s: %d s)\n' "$step_title" $((SECONDS - step_start)) >&2
  fi
  step_title=""
}

# Sourced by ./test and bench/run.sh (bash).
#
# isolated COMMAND [ARG...]: runs the command in a network namespace made for it, where only `lo`
# is up. What the tests and benchmarks send then reaches this machine's loopback and the
# namespaces they make themselves, never the machine's networks, whatever a test forgets to set.
# As root the namespace is made directly. Any other user gets a user namespace of its own too, in
# which it is root: the tests that need the machine's own root say so and skip there (under CI
# they fail instead).
isolated() {
  local how=(unshare --net)
  [ "$(id -u)" -eq 0 ] || how=(unshare --user --map-root-user --net)
  local why
  if ! why=$("${how[@]}" true 2>&1); then
    echo "cannot make a network namespace for the run (${how[*]}): $why" >&2
    return 1
  fi
  "${how[@]}" /bin/sh -c 'ip link set lo up && exec "$@"' isolated "$@"
}

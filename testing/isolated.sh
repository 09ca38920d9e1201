# Sourced by ./test and bench/run.sh (bash).
#
# isolated COMMAND [ARG...]: runs the command in a network namespace made for it, where only `lo`
# is up. What the tests and benchmarks send then reaches this machine's loopback and the
# namespaces they make themselves, never the machine's networks, whatever a test forgets to set.
# The run also gets a mount namespace of its own in which /run/netns, where `ip netns` keeps the
# names of the namespaces that tests with several hosts make (testing/netns.py), is an empty
# tmpfs: those names stay inside the run, and a run as another user can make them there.
# As root the namespaces are made directly. Any other user gets a user namespace of its own too,
# in which it is root: the tests that need the machine's own root say so and skip there (under CI
# they fail instead).
isolated() {
  local how=(unshare --net --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || how=(unshare --user --map-root-user --net --mount --propagation private)
  local why
  if ! why=$("${how[@]}" true 2>&1); then
    echo "cannot make a network namespace for the run (${how[*]}): $why" >&2
    return 1
  fi
  "${how[@]}" /bin/sh -c '
    ip link set lo up || exit
    # The system listens on fixed ports (32768, 35682) that lie in the kernel'"'"'s default range for
    # outgoing connections: any test'"'"'s connection could hold one just as a service binds it.
    echo "40000 60999" > /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
      echo "cannot narrow the outgoing port range: fixed ports may be taken by connections" >&2
    # Outside root, /run/netns can only be mounted over where it already exists; without it the
    # tests with several hosts cannot name their namespaces and say so.
    mkdir -p /run/netns 2>/dev/null
    if [ -d /run/netns ]; then
      mount -t tmpfs -o mode=755 tmpfs /run/netns || exit
    else
      echo "no /run/netns to mount a private tmpfs on: tests with several hosts cannot run" >&2
    fi
    exec "$@"' isolated "$@"
}

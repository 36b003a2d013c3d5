#!/bin/sh
# in_own_network.sh COMMAND...: runs COMMAND in a user and network namespace of its own, where
# only the loopback link exists, so that a name looked up or a host reached outside loopback
# fails at once instead of leaving the machine. Where unprivileged namespaces are not
# available, COMMAND runs as it is (and says so).
if [ -z "${KORVEL_IN_OWN_NETWORK:-}" ]; then
  if unshare --user --map-root-user --net true 2>/dev/null; then
    KORVEL_IN_OWN_NETWORK=1 exec unshare --user --map-root-user --net "$0" "$@"
  fi
  echo "in_own_network: no network namespace here; running in the machine's network" >&2
  exec "$@"
fi
# A fresh network namespace starts with loopback down.
if command -v ip >/dev/null 2>&1; then
  ip link set lo up || exit 1
else
  python3 -c '
import fcntl, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", b"lo", 0))[:18])[1]
fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))' || exit 1
fi
exec "$@"

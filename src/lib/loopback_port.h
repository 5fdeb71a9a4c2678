// Picking a loopback port for a server that another process will bind.
#pragma once

namespace quelt {

// A TCP port on 127.0.0.1 that is free right now, or 0 when none could be found.
//
// The port is chosen at random below the kernel's ephemeral range, the ports that
// outgoing connections take for themselves: between this choice and the server's
// bind, a connection made anywhere on the machine can never take it, and two
// processes choosing at once rarely meet. Where the range leaves no room below it,
// the kernel picks one.
int unused_loopback_port();

// A TCP socket bound to 127.0.0.1:port (0: the kernel picks) as servers bind, where
// connections lingering in TIME_WAIT do not count; -1 when the port is taken.
int bind_loopback(int port);

}  // namespace quelt

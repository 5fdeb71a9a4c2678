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
// connections lingering in TIME_WAIT do not count; -1 (errno set) when the port is
// taken or cannot be bound.
int bind_loopback(int port);

// The options every listening socket of ours gets before its bind: the address
// may be bound again while connections of an earlier server linger in TIME_WAIT
// (SO_REUSEADDR), but a port is never shared with a server that listens on it (no
// SO_REUSEPORT), so a second server on a busy port fails to bind instead of
// quietly taking a share of its connections. Give it to an HTTP server whose
// default options share ports (httplib's set_socket_options).
void exclusive_socket_options(int fd);

}  // namespace quelt

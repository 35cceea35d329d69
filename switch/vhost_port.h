/*
 * vhost_port.h: vhost-user ports, for virtual machines whose virtio-net
 * device the switch serves itself: the guest's rings lie in its memory,
 * which the front end (QEMU) shares with the switch, and frames go
 * straight between guest buffers and the switch's batches.
 *
 * A vhost-user port is held from the moment it is added until it is
 * deleted, connected or not: the switch listens at its path (or, as a
 * client, connects to it and reconnects with backoff), and a front end
 * that goes away and comes back finds the same port. Frames for a port
 * whose guest is not there are dropped and counted.
 */
#ifndef SWITCH_VHOST_PORT_H
#define SWITCH_VHOST_PORT_H

#include <cstdint>

/* Registers the loop source of the kind's sockets (listening, and the front
 * ends') and of client ports' reconnection; call once, after port_init
 * and before the loop runs. */
void vhost_port_init(void);

/* Listens at path (client false: replacing a socket there that nobody
 * holds) or connects to it (client true, retrying until a front end
 * listens there), on the first free port. Returns the port, or a negative
 * errno. */
int vhost_port_open(const char *path, bool client);

#endif

/*
 * dgram_port.h: datagram ports, for virtual machines that send each frame
 * as one datagram on a Unix socket. The switch binds a datagram socket at a
 * path it is given; every datagram that arrives there is one frame, and it
 * sends frames to a peer it is given, or else to wherever the last datagram
 * came from.
 */
#ifndef SWITCH_DGRAM_PORT_H
#define SWITCH_DGRAM_PORT_H

/* Binds a datagram socket at path, replacing a socket there that nobody
 * holds, and takes it onto the first free port; frames go to the socket at
 * peer, or with peer null or empty to the sender of the last datagram.
 * Returns the port, or a negative errno. */
int dgram_port_open(const char *path, const char *peer);

#endif

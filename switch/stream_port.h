/*
 * stream_port.h: stream ports, for virtual machines and the like. The
 * switch listens on <dir>/stream; every connection to it, and every one the
 * switch makes itself to a peer that listens, is one port, carrying frames
 * in the framing of stream.h.
 */
#ifndef SWITCH_STREAM_PORT_H
#define SWITCH_STREAM_PORT_H

/* Listens on <dir>/stream beside the control socket and registers with
 * the loop. Call after ctl_open; ends the process when it cannot. */
void stream_port_listen(void);

/* Stops listening and removes the socket. */
void stream_port_unlisten(void);

/* Connects to a peer listening at path and takes it onto the first free
 * port; returns the port, or a negative errno. */
int stream_port_connect(const char *path);

#endif

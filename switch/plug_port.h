/*
 * plug_port.h: ports of libkrixplug plugs. A plug has a control connection
 * and a data channel, and frames go either through the channel, one per
 * message, or through a shared-memory region of two rings (ring.h), with
 * the channel left to doorbells. The two are two kinds of port, both called
 * "plug"; which one a plug gets is decided when it attaches.
 */
#ifndef SWITCH_PLUG_PORT_H
#define SWITCH_PLUG_PORT_H

/* Whether plugs that can take a shared-memory region are given one (the
 * default); off, every plug keeps to the data socket. */
void port_use_shm(bool on);

/*
 * Takes a plug onto port want (0 = first free) and creates its data channel,
 * with a shared-memory region when shm is set and regions are in use. The
 * port owns ctl from then on. Returns the port, the plug's end of the
 * channel in *plug_fd and the region in *region_fd, or -1 there when there
 * is none (the caller passes both on and closes them), or a negative errno:
 * EADDRINUSE, EINVAL (out of range), EBUSY (no free port).
 */
int port_attach_plug(int want, int ctl, bool shm, int *plug_fd, int *region_fd, const char *descr,
		     int pid);

#endif

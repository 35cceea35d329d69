/*
 * tap_port.h: ports of TAP devices, one descriptor carrying one frame per
 * read or write, through the platform's backend (tap.h).
 */
#ifndef SWITCH_TAP_PORT_H
#define SWITCH_TAP_PORT_H

/* Takes the TAP device name onto the first free port; -1 with errno. */
int port_attach_tap(const char *name);

#endif

/*
 * ctl.h: the switch's socket directory and control socket: plugs connect,
 * say hello, and get a port and a data channel back.
 */
#ifndef SWITCH_CTL_H
#define SWITCH_CTL_H

#include "loop.h"

#include <cstdint>
#include <sys/types.h>

/* Connections that may wait for their hello at once. */
constexpr int CTL_PENDING_MAX = 32;

/*
 * Creates dir with mode (or, when it exists, sets mode only if mode_given),
 * replaces a stale control socket and listens. Ends the process with status
 * 1 when another switch is live there or anything fails. dir is absolute.
 */
void ctl_open(const char *dir, mode_t mode, bool mode_given);

/*
 * Listens on a Unix socket of type at dir/name, beside the control socket
 * and with its permissions, so that whoever may attach a plug may use it
 * and nobody else; replaces one that a switch that is gone left there.
 * Call after ctl_open. Writes the socket's path to path (the size of a
 * sun_path) and returns the socket; ends the process when it cannot.
 */
int ctl_listen_beside(const char *name, int type, char *path);

/* Stops listening and removes the control socket (and dir, if created). */
void ctl_close(void);

/* The loop source of the control socket: the listener and the connections
 * still owing a hello. */
int ctl_poll_fill(struct pollfd *pfd, LoopRef *ref);

/* The most entries ctl_poll_fill adds. */
constexpr int CTL_POLL_MAX = 1 + CTL_PENDING_MAX;

/* Drops connections that sent no hello in time; returns the milliseconds
 * until the next such deadline, or -1 when none is pending. */
int ctl_expire(int64_t now_ms);

#endif

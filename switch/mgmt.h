/*
 * mgmt.h: the management socket <dir>/mgmt, through which krix_switchctl
 * reads the switch's state and attaches and detaches ports while the switch
 * runs. Requests are served from the poll loop between batches of frames,
 * never blocking it (mgmt_wire.h sets out the limits).
 */
#ifndef SWITCH_MGMT_H
#define SWITCH_MGMT_H

#include "loop.h"
#include "mgmt_wire.h"

#include <cstdint>

/* The settings that show reports; fixed for the life of the switch. */
struct MgmtSettings {
	int64_t ageing_ms;
	int64_t hold_off_ms;
	int64_t wait_ms;
	int64_t max_learned;
};

/*
 * Listens on <dir>/mgmt with the permissions of the control socket, which
 * ctl_open has made already (dir is absolute). Ends the process with status
 * 1 when it cannot.
 */
void mgmt_open(const char *dir, const MgmtSettings &settings);

/* Drops every client, stops listening and removes the socket. */
void mgmt_close(void);

/* The loop source: the listener and every client. */
int mgmt_poll_fill(struct pollfd *pfd, LoopRef *ref);

/* The most entries mgmt_poll_fill adds. */
constexpr int MGMT_POLL_MAX = 1 + KRIX_MGMT_CLIENTS;

/* The management record of port p, which is in use, as of now_ms. */
KrixMgmtPort mgmt_port_record(int p, const struct Port &pt, int64_t now_ms);

/* Drops clients that let their deadline pass; returns the milliseconds
 * until the next deadline, or -1 when no client is connected. */
int mgmt_expire(int64_t now_ms);

#endif

/*
 * port.cpp: the port table. Ports are numbered from 1, as plugs ask for
 * them; the table is allocated once at start.
 */
#include "port.h"

#include "clock.h"
#include "fdb.h"
#include "log.h"
#include "stream.h"
#include "sys.h"
#include "tap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

/* Large buffers absorb bursts: a plug that is briefly late loses nothing. */
constexpr int CHANNEL_BUF = 2 << 20;

Port *ports; /* ports[1..port_n]; ports[0] is unused */
int port_n;
bool port_any_dead;
bool port_shm = true;

int port_free_slot(int want)
{
	if (want < 0 || want > port_n)
		return -EINVAL;
	if (want > 0)
		return ports[want].kind == PORT_FREE ? want : -EADDRINUSE;
	for (int p = 1; p <= port_n; p++)
		if (ports[p].kind == PORT_FREE)
			return p;
	return -EBUSY;
}

/* Descriptions come from any local user; keep the log to printable text. */
void port_set_name(Port &pt, const char *name)
{
	snprintf(pt.name, sizeof(pt.name), "%s", name);
	for (char *c = pt.name; *c; c++)
		if (*c < 0x20 || *c > 0x7e)
			*c = '?';
}

} // namespace

void port_init(int nports)
{
	port_n = nports;
	ports = static_cast<Port *>(calloc((size_t)nports + 1, sizeof(Port)));
	if (ports == nullptr) {
		log_line(LOG_ERR, "calloc(): %s", strerror(errno));
		exit(1);
	}
}

int port_count(void)
{
	return port_n;
}

Port &port_get(int p)
{
	return ports[p];
}

bool port_takes(int p)
{
	return ports[p].kind != PORT_FREE && !ports[p].dead;
}

void port_use_shm(bool on)
{
	port_shm = on;
}

int port_attach_plug(int want, int ctl, bool shm, int *plug_fd, int *region_fd, const char *descr,
		     int pid)
{
	int p = port_free_slot(want);
	int sv[2];

	if (p < 0)
		return p;
	if (sys_channel_pair(sv, CHANNEL_BUF) < 0)
		return -errno;
	Port &pt = ports[p];
	pt = Port{};
	*region_fd = -1;
	if (shm && port_shm) {
		/* Without a region the plug still works, over the socket. */
		*region_fd = ring_create(&pt.ring);
		if (*region_fd < 0)
			log_line(LOG_WARNING, "port %d: no shared memory: %s", p, strerror(errno));
	}
	pt.kind = PORT_PLUG;
	pt.since_ms = clock_now_ms();
	pt.ctl = ctl;
	pt.data = sv[0];
	pt.pid = pid;
	port_set_name(pt, descr);
	*plug_fd = sv[1];
	return p;
}

int port_attach_tap(const char *name)
{
	int p = port_free_slot(0);
	int fd;

	if (p < 0) {
		errno = -p;
		return -1;
	}
	fd = tap_open(name);
	if (fd < 0)
		return -1;
	Port &pt = ports[p];
	pt = Port{};
	pt.kind = PORT_TAP;
	pt.since_ms = clock_now_ms();
	pt.ctl = -1;
	pt.data = fd;
	port_set_name(pt, name);
	return p;
}

int port_attach_stream(int fd, int pid, const char *name)
{
	int p = port_free_slot(0);

	if (p < 0)
		return p;
	/* Allocated once per connection, never per frame. */
	auto *conn = static_cast<StreamConn *>(calloc(1, sizeof(StreamConn)));
	if (conn == nullptr)
		return -ENOMEM;
	Port &pt = ports[p];
	pt = Port{};
	pt.kind = PORT_STREAM;
	pt.since_ms = clock_now_ms();
	pt.ctl = -1;
	pt.data = fd;
	pt.pid = pid;
	pt.stream = conn;
	port_set_name(pt, name);
	return p;
}

void port_fail(int p)
{
	ports[p].dead = true;
	port_any_dead = true;
}

void port_detach(int p, const char *why)
{
	Port &pt = ports[p];
	const PortCounters &c = pt.count;

	if (pt.kind == PORT_FREE)
		return;
	log_line(LOG_INFO,
		 "port %d (%s, pid %d) detached: %s; rx %llu tx %llu dropped %llu bad %llu "
		 "source %llu held %llu ms",
		 p, pt.name, pt.pid, why, (unsigned long long)c.rx_frames,
		 (unsigned long long)c.tx_frames, (unsigned long long)c.drop_queue,
		 (unsigned long long)c.drop_size, (unsigned long long)c.drop_source,
		 (unsigned long long)port_held_ms(pt, clock_now_ms()));
	ring_destroy(&pt.ring);
	/* The control connection goes first: a plug that watches both sees the
	 * switch hang up there no later than on its data channel, and so takes
	 * it for the orderly end it is rather than a failure of the channel. */
	if (pt.ctl >= 0)
		close(pt.ctl);
	close(pt.data);
	free(pt.stream);
	pt = Port{};
	fdb_forget_port(p);
}

void port_detach_all(void)
{
	for (int p = 1; p <= port_n; p++)
		port_detach(p, "switch stopping");
}

void port_reap(void)
{
	if (!port_any_dead)
		return;
	port_any_dead = false;
	for (int p = 1; p <= port_n; p++)
		if (ports[p].dead)
			port_detach(p, "send failed");
}

uint64_t port_held_ms(const Port &pt, int64_t now_ms)
{
	int64_t now = pt.held_for != 0 ? now_ms - pt.held_since : 0;
	return pt.count.held_ms + (uint64_t)(now > 0 ? now : 0);
}

const char *port_kind_name(PortKind kind)
{
	switch (kind) {
	case PORT_PLUG:
		return "plug";
	case PORT_TAP:
		return "tap";
	case PORT_STREAM:
		return "stream";
	case PORT_FREE:
		break;
	}
	return "free";
}

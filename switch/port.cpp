/*
 * port.cpp: the port table. Ports are numbered from 1, as plugs ask for
 * them; the table is allocated once at start.
 */
#include "port.h"

#include "capture.h"
#include "clock.h"
#include "event.h"
#include "fdb.h"
#include "log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static_assert(KRIX_PORT_COUNTER_COUNT <= KRIX_EVENT_COUNTERS, "a detach event carries every counter");

PortTable port_table;

namespace {

bool port_any_dead;

/* Descriptions come from any local user; keep the log to printable text. */
void port_set_name(Port &pt, const char *name)
{
	snprintf(pt.name, sizeof(pt.name), "%s", name);
	for (char *c = pt.name; *c; c++)
		if (*c < 0x20 || *c > 0x7e)
			*c = '?';
}

} // namespace

int port_find_free(int want)
{
	if (want < 0 || want > port_table.count)
		return -EINVAL;
	if (want > 0)
		return port_table.port[want].ops == nullptr ? want : -EADDRINUSE;
	for (int p = 1; p <= port_table.count; p++)
		if (port_table.port[p].ops == nullptr)
			return p;
	return -EBUSY;
}

void port_init(int nports)
{
	Port *table = static_cast<Port *>(calloc((size_t)nports + 1, sizeof(Port)));

	if (table == nullptr) {
		log_line(LOG_ERR, "calloc(): %s", strerror(errno));
		exit(1);
	}
	port_table = {table, nports, 0};
}

bool port_in_use(int p)
{
	return p >= 1 && p <= port_table.count && port_table.port[p].ops != nullptr;
}

int port_used(void)
{
	int n = 0;

	for (int p = 1; p <= port_table.count; p++)
		n += port_table.port[p].ops != nullptr;
	return n;
}

int port_take(int want, const PortOps *ops, int ctl, int data, int pid, const char *name)
{
	int p = port_find_free(want);

	if (p < 0)
		return p;
	Port &pt = port_table.port[p];
	pt = Port{};
	pt.ops = ops;
	pt.since_ms = clock_now_ms();
	pt.ctl = ctl;
	pt.data = data;
	pt.pid = pid;
	port_set_name(pt, name);
	if (p > port_table.last)
		port_table.last = p;
	if (event_monitors != 0)
		event_port_attached(p, ops->kind, pt.name, pid);
	return p;
}

void port_fail(int p)
{
	port_table.port[p].dead = true;
	port_any_dead = true;
}

PortCounters port_counters(const Port &pt, int64_t now_ms)
{
	PortCounters c = pt.count;

	c.held_ms = holdback_held_ms(pt.hold, pt.count.held_ms, now_ms);
	return c;
}

int port_counters_text(const PortCounters &c, char *buf, size_t size)
{
	size_t len = 0;

	buf[0] = '\0';
	for (size_t i = 0; i < KRIX_PORT_COUNTER_COUNT; i++) {
		int n = snprintf(buf + len, size - len, "%s%s=%" PRIu64, i ? " " : "",
				 PORT_COUNTER_INFO[i].name, port_counter_value(c, i));
		if (n < 0 || (size_t)n >= size - len)
			return n < 0 ? n : (int)(len + (size_t)n);
		len += (size_t)n;
	}
	return (int)len;
}

void port_detach(int p, const char *why)
{
	Port &pt = port_table.port[p];
	char counters[64 * KRIX_PORT_COUNTER_COUNT];

	if (pt.ops == nullptr)
		return;
	PortCounters final_count = port_counters(pt, clock_now_ms());
	port_counters_text(final_count, counters, sizeof(counters));
	log_line(LOG_INFO, "port %d (%s, pid %d) detached: %s; kind=%s %s", p, pt.name, pt.pid, why,
		 pt.ops->kind, counters);
	if (event_monitors != 0) {
		uint64_t values[KRIX_PORT_COUNTER_COUNT];
		for (size_t i = 0; i < KRIX_PORT_COUNTER_COUNT; i++)
			values[i] = port_counter_value(final_count, i);
		event_port_detached(p, pt.ops->kind, pt.name, pt.pid, values, KRIX_PORT_COUNTER_COUNT);
	}
	/* A capture of this port alone ends, telling its client why. */
	if (capture_running != 0)
		capture_port_gone(p);
	if (pt.ops->detach != nullptr)
		pt.ops->detach(pt);
	/* The control connection goes first: a plug that watches both sees the
	 * switch hang up there no later than on its data channel, and so takes
	 * it for the orderly end it is rather than a failure of the channel. */
	if (pt.ctl >= 0)
		close(pt.ctl);
	close(pt.data);
	pt = Port{};
	fdb_forget_port(p);
	while (port_table.last > 0 && port_table.port[port_table.last].ops == nullptr)
		port_table.last--;
}

void port_detach_all(void)
{
	for (int p = 1; p <= port_table.count; p++)
		port_detach(p, "switch stopping");
}

void port_reap(void)
{
	if (!port_any_dead)
		return;
	port_any_dead = false;
	for (int p = 1; p <= port_table.last; p++)
		if (port_table.port[p].dead)
			port_detach(p, "send failed");
}

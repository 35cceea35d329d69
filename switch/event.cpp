/*
 * event.cpp: the monitors' queues. A queue is a ring of whole events; the
 * front one may be partly sent. An event that finds a queue full is counted
 * there, and once the monitor has read enough to make room, a lost event
 * with that count goes in ahead of the next one, so that the monitor's
 * output shows the gap where it happened. Events are built only while a
 * monitor is connected, and the clock is read once per event.
 */
#include "event.h"

#include "clock.h"
#include "sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int event_monitors;

namespace {

struct Monitor {
	KrixEvent *queue; /* nullptr: a free slot */
	uint64_t   head, tail; /* events queued and events sent, since the start */
	size_t     sent;       /* bytes of the front event already sent */
	uint64_t   lost;       /* events that found the queue full, not yet reported */
};

Monitor monitors[EVENT_MONITORS];

Monitor *find(int id)
{
	if (id < 0 || id >= EVENT_MONITORS || monitors[id].queue == nullptr)
		return nullptr;
	return &monitors[id];
}

size_t queued(const Monitor &m)
{
	return (size_t)(m.head - m.tail);
}

void push(Monitor &m, const KrixEvent &e)
{
	m.queue[m.head % EVENT_QUEUE] = e;
	m.head++;
}

/* Reports a gap, when there is one and room for it and one more event. */
void report_lost(Monitor &m, int64_t ts_ns)
{
	if (m.lost == 0 || queued(m) + 2 > EVENT_QUEUE)
		return;
	KrixEvent e = {};
	e.size = sizeof(e);
	e.type = KRIX_EVENT_LOST;
	e.ts_ns = ts_ns;
	e.count = m.lost;
	push(m, e);
	m.lost = 0;
}

void queue_one(Monitor &m, const KrixEvent &e)
{
	report_lost(m, e.ts_ns);
	if (m.lost > 0 || queued(m) == EVENT_QUEUE)
		m.lost++;
	else
		push(m, e);
}

void copy_text(char *dst, size_t size, const char *src)
{
	strncpy(dst, src != nullptr ? src : "", size - 1);
	dst[size - 1] = '\0';
}

KrixEvent make(uint16_t type, int port)
{
	KrixEvent e = {};

	e.type = type;
	e.port = port;
	return e;
}

} // namespace

int event_open(void)
{
	for (int id = 0; id < EVENT_MONITORS; id++) {
		Monitor &m = monitors[id];
		if (m.queue != nullptr)
			continue;
		m.queue = static_cast<KrixEvent *>(calloc(EVENT_QUEUE, sizeof(KrixEvent)));
		if (m.queue == nullptr)
			return -ENOMEM;
		m.head = m.tail = m.lost = 0;
		m.sent = 0;
		event_monitors++;
		return id;
	}
	return -EBUSY;
}

void event_close(int id)
{
	Monitor *m = find(id);

	if (m == nullptr)
		return;
	free(m->queue);
	*m = Monitor{};
	event_monitors--;
}

void event_emit(KrixEvent &e)
{
	e.size = sizeof(e);
	e.ts_ns = clock_wall_ns();
	for (Monitor &m : monitors)
		if (m.queue != nullptr)
			queue_one(m, e);
}

size_t event_pending(int id)
{
	const Monitor *m = find(id);

	return m == nullptr ? 0 : queued(*m) * sizeof(KrixEvent) - m->sent;
}

int event_send(int id, int fd)
{
	Monitor *m = find(id);

	while (m != nullptr && queued(*m) > 0) {
		int r = sys_send_rest(fd, &m->queue[m->tail % EVENT_QUEUE], sizeof(KrixEvent), &m->sent);
		if (r < 0 || m->sent < sizeof(KrixEvent))
			return r;
		m->sent = 0;
		m->tail++;
	}
	/* A queue that drained with a gap still open reports it now rather
	 * than at the next event, which may be long in coming. */
	if (m != nullptr && m->lost > 0) {
		report_lost(*m, clock_wall_ns());
		return event_send(id, fd);
	}
	return 0;
}

void event_port_attached(int port, const char *kind, const char *name, int pid)
{
	KrixEvent e = make(KRIX_EVENT_ATTACHED, port);

	e.pid = pid;
	copy_text(e.kind, sizeof(e.kind), kind);
	copy_text(e.name, sizeof(e.name), name);
	event_emit(e);
}

void event_port_detached(int port, const char *kind, const char *name, int pid,
			 const uint64_t *counters, size_t n)
{
	KrixEvent e = make(KRIX_EVENT_DETACHED, port);

	e.pid = pid;
	copy_text(e.kind, sizeof(e.kind), kind);
	copy_text(e.name, sizeof(e.name), name);
	e.ncounters = (uint32_t)(n < KRIX_EVENT_COUNTERS ? n : KRIX_EVENT_COUNTERS);
	memcpy(e.counters, counters, e.ncounters * sizeof(uint64_t));
	event_emit(e);
}

void event_learned(const uint8_t *mac, int port)
{
	KrixEvent e = make(KRIX_EVENT_LEARNED, port);

	memcpy(e.mac, mac, sizeof(e.mac));
	event_emit(e);
}

void event_moved(const uint8_t *mac, int from, int to)
{
	KrixEvent e = make(KRIX_EVENT_MOVED, to);

	e.other = from;
	memcpy(e.mac, mac, sizeof(e.mac));
	event_emit(e);
}

void event_aged(const uint8_t *mac, int port)
{
	KrixEvent e = make(KRIX_EVENT_AGED, port);

	memcpy(e.mac, mac, sizeof(e.mac));
	event_emit(e);
}

void event_flushed(int port, uint64_t count, bool statics)
{
	KrixEvent e = make(KRIX_EVENT_FLUSHED, port);

	e.count = count;
	e.flags = statics ? KRIX_EVENT_STATIC : 0;
	event_emit(e);
}

void event_refused(const uint8_t *mac, int holder, int claimant, bool is_static)
{
	KrixEvent e = make(KRIX_EVENT_REFUSED, claimant);

	e.other = holder;
	e.flags = is_static ? KRIX_EVENT_STATIC : 0;
	memcpy(e.mac, mac, sizeof(e.mac));
	event_emit(e);
}

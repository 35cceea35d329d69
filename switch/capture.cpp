/*
 * capture.cpp: the captures' buffers. A buffer is a ring of bytes whose
 * records may wrap at its end; they go out in at most two sends, the bytes
 * up to the end and those from the start. A frame is taken only while the
 * room left holds it and the last record as well, so the totals always
 * reach the client, however far behind it is. Nothing here allocates or
 * calls the system per frame: the clock is read once per call of
 * capture_tap, and only while some capture wants the frames.
 */
#include "capture.h"

#include "clock.h"
#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

int capture_running;

namespace {

static_assert((CAPTURE_BUFFER & (CAPTURE_BUFFER - 1)) == 0, "offsets wrap by masking");

constexpr size_t END_SIZE = sizeof(KrixCaptureRecord) + sizeof(KrixCaptureEnd);

struct Capture {
	bool        used;
	bool        stopped;
	CaptureSetup setup;
	uint8_t    *buf;
	uint64_t    head, tail; /* bytes written and bytes sent, since the start */
	uint64_t    captured, dropped;
};

Capture captures[CAPTURE_MAX];

Capture *find(int id)
{
	if (id < 0 || id >= CAPTURE_MAX || !captures[id].used)
		return nullptr;
	return &captures[id];
}

size_t room(const Capture &c)
{
	return CAPTURE_BUFFER - (size_t)(c.head - c.tail);
}

/* Appends len bytes, which fit. */
void put(Capture &c, const void *src, size_t len)
{
	size_t at = (size_t)(c.head & (CAPTURE_BUFFER - 1));
	size_t first = std::min(len, CAPTURE_BUFFER - at);

	memcpy(c.buf + at, src, first);
	memcpy(c.buf, static_cast<const uint8_t *>(src) + first, len - first);
	c.head += len;
}

void take_frame(Capture &c, int port, uint8_t dir, int64_t ts_ns, const uint8_t *frame, size_t len)
{
	uint32_t keep = bpf_run(c.setup.prog, frame, len);

	if (keep == 0)
		return;
	size_t caplen = std::min({(size_t)keep, (size_t)c.setup.snaplen, len});
	KrixCaptureRecord r = {};
	r.size = (uint32_t)(sizeof(r) + caplen);
	r.type = KRIX_CAPTURE_FRAME;
	r.dir = dir;
	r.port = port;
	r.wire_len = (uint32_t)len;
	r.ts_ns = ts_ns;
	if (room(c) < r.size + END_SIZE) {
		c.dropped++;
		return;
	}
	put(c, &r, sizeof(r));
	put(c, frame, caplen);
	c.captured++;
}

} // namespace

int capture_start(const CaptureSetup &setup)
{
	for (int id = 0; id < CAPTURE_MAX; id++) {
		Capture &c = captures[id];
		if (c.used)
			continue;
		c.buf = static_cast<uint8_t *>(malloc(CAPTURE_BUFFER));
		if (c.buf == nullptr)
			return -ENOMEM;
		c.used = true;
		c.stopped = false;
		c.setup = setup;
		c.head = c.tail = 0;
		c.captured = c.dropped = 0;
		capture_running++;
		return id;
	}
	return -EBUSY;
}

void capture_stop(int id, int error)
{
	Capture *c = find(id);

	if (c == nullptr || c->stopped)
		return;
	c->stopped = true;
	capture_running--;
	KrixCaptureRecord r = {};
	KrixCaptureEnd e = {};
	r.size = (uint32_t)END_SIZE;
	r.type = KRIX_CAPTURE_END;
	r.port = c->setup.port;
	r.ts_ns = clock_wall_ns();
	e.captured = c->captured;
	e.dropped = c->dropped;
	e.error = error;
	put(*c, &r, sizeof(r));
	put(*c, &e, sizeof(e));
}

void capture_release(int id)
{
	Capture *c = find(id);

	if (c == nullptr)
		return;
	if (!c->stopped)
		capture_running--;
	free(c->buf);
	*c = Capture{};
}

bool capture_stopped(int id)
{
	const Capture *c = find(id);

	return c == nullptr || c->stopped;
}

bool capture_done(int id)
{
	const Capture *c = find(id);

	return c == nullptr || (c->stopped && c->head == c->tail);
}

size_t capture_pending(int id)
{
	const Capture *c = find(id);

	return c == nullptr ? 0 : (size_t)(c->head - c->tail);
}

int capture_send(int id, int fd)
{
	Capture *c = find(id);

	/* The bytes up to the end of the buffer, then those from its start. */
	while (c != nullptr && c->head != c->tail) {
		size_t at = (size_t)(c->tail & (CAPTURE_BUFFER - 1));
		size_t len = std::min((size_t)(c->head - c->tail), CAPTURE_BUFFER - at);
		size_t sent = 0;
		int r = sys_send_rest(fd, c->buf + at, len, &sent);
		c->tail += sent;
		if (r < 0 || sent < len)
			return r;
	}
	return 0;
}

void capture_port_gone(int p)
{
	for (int id = 0; id < CAPTURE_MAX; id++)
		if (captures[id].used && captures[id].setup.port == p)
			capture_stop(id, ENXIO);
}

void capture_tap(int port, uint8_t dir, const struct iovec *iov, int n)
{
	int64_t ts_ns = -1;

	for (Capture &c : captures) {
		if (!c.used || c.stopped || (c.setup.port != 0 && c.setup.port != port) ||
		    !(c.setup.dir & dir))
			continue;
		if (ts_ns < 0)
			ts_ns = clock_wall_ns();
		for (int i = 0; i < n; i++)
			take_frame(c, port, dir, ts_ns, static_cast<const uint8_t *>(iov[i].iov_base),
				   iov[i].iov_len);
	}
}

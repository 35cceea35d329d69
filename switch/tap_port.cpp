/* tap_port.cpp: the TAP kind of port. */
#include "tap_port.h"

#include "clock.h"
#include "fwd.h"
#include "log.h"
#include "port.h"
#include "tap.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

int tap_poll(const Port &pt, struct pollfd *pfd, int *sub)
{
	pfd[0] = {pt.data, POLLIN, 0};
	sub[0] = PORT_SUB_DATA;
	return 1;
}

/* Reads up to max frames into b; how many it read. */
int tap_read_some(FwdBatch &b, int p, int max)
{
	const Port &pt = port_get(p);
	int n = 0;

	while (n < max) {
		ssize_t r = tap_read(pt.data, b.buf[n], FWD_FRAME_ROOM);
		if (r < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
				log_line(LOG_WARNING, "port %d: read(%s): %s", p, pt.name,
					 strerror(errno));
			break;
		}
		b.len[n++] = (size_t)r;
	}
	b.n = n;
	return n;
}

/* The frame that made the device readable goes out on its own, before
 * the switch reads on: a lone frame, which is what light traffic and
 * every request and answer are, then does not wait for the read that
 * finds the device empty. What came in behind it goes in a batch. */
void tap_receive(FwdBatch &b, int p, const struct pollfd &, int)
{
	if (tap_read_some(b, p, 1) == 0)
		return;
	fwd_forward(b, p, clock_now_ms());
	if (tap_read_some(b, p, FWD_BATCH - 1) > 0)
		fwd_forward(b, p, clock_now_ms());
}

/* A TAP descriptor takes one frame per write; one that fails is dropped
 * and the rest still tried. The device stays whatever fails: it goes only
 * when krix_switchctl or the end of the switch takes it away. */
void tap_send(int p, const struct iovec *iov, int k)
{
	Port &pt = port_get(p);

	for (int i = 0; i < k; i++) {
		if (tap_write(pt.data, iov[i].iov_base, iov[i].iov_len) >= 0) {
			pt.count.tx_frames++;
			pt.count.tx_bytes += iov[i].iov_len;
		} else {
			pt.count.drop_queue++;
			port_skipped(pt, i);
		}
	}
}

const PortOps TAP_OPS = {
	.kind = "tap",
	.poll = tap_poll,
	.receive = tap_receive,
	.send = tap_send,
	.queue = nullptr,
	.queue_arm = nullptr,
	.sender_waits = false,
	.tidy = nullptr,
	.detach = nullptr,
	.notify_suppress = nullptr,
};

} // namespace

int port_attach_tap(const char *name)
{
	int p = port_find_free(0);

	if (p < 0) {
		errno = -p;
		return -1;
	}
	int fd = tap_open(name);
	if (fd < 0)
		return -1;
	return port_take(p, &TAP_OPS, -1, fd, 0, name);
}

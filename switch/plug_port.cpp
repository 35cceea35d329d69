/*
 * plug_port.cpp: the two kinds of plug port, over the data socket and over
 * a shared-memory ring. Sends never wait: what does not fit is dropped and
 * counted, unless holdback.cpp holds the sender back first.
 */
#include "plug_port.h"

#include "clock.h"
#include "fwd.h"
#include "log.h"
#include "port.h"
#include "sys.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Large buffers absorb bursts: a plug that is briefly late loses nothing. */
constexpr int CHANNEL_BUF = 2 << 20;

bool port_shm = true;

/* Where a plug's doorbells are read to; they carry nothing. */
uint8_t bell_buf[FWD_BATCH][8];

/* A send that failed for want of room costs the frame; any other failure
 * means the plug is gone, and the port is freed after this pass. */
void plug_send_failed(int p, int err)
{
	if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS && err != EINTR)
		port_fail(p);
}

int plug_poll(const Port &pt, struct pollfd *pfd, int *sub)
{
	pfd[0] = {pt.data, POLLIN, 0};
	sub[0] = PORT_SUB_DATA;
	pfd[1] = {pt.ctl, POLLIN, 0};
	sub[1] = PORT_SUB_CTL;
	return 2;
}

void plug_detach(Port &pt)
{
	ring_destroy(&pt.ring);
}

/* Reads a batch of frames from plug p's data socket. At the plug's end a
 * seqpacket socket yields empty messages, which with hup set mean it has
 * gone. Returns true when the batch was full, so that more may be waiting. */
bool plug_read_socket(FwdBatch &b, int p, bool hup)
{
	int fd = port_get(p).data;
	struct iovec iov[FWD_BATCH];
	bool gone = false;

	for (int i = 0; i < FWD_BATCH; i++)
		iov[i] = {b.buf[i], FWD_FRAME_ROOM};
	int n = sys_recv_many(fd, iov, b.len, FWD_BATCH);

	if (n < 0 && errno == ECONNRESET) {
		/* A plug that closes with frames from us still unread makes the
		 * kernel report a reset ahead of the frames it sent before
		 * closing. The report is consumed now; those frames are still
		 * queued, so read on and end the port only at their end. */
		hup = true;
		n = sys_recv_many(fd, iov, b.len, FWD_BATCH);
	}
	if (n < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			port_detach(p, strerror(errno));
		else if (hup)
			port_detach(p, "plug hung up");
		return false;
	}
	for (int i = 0; i < n; i++) {
		if (b.len[i] == 0 && hup) {
			gone = true;
			n = i;
			break;
		}
	}
	b.n = n;
	/* Frames the plug sent before it hung up are still delivered. */
	fwd_forward(b, p, clock_now_ms());
	if (gone)
		port_detach(p, "plug hung up");
	return !gone && n == FWD_BATCH;
}

/* Drains the doorbells of a plug with a region in one call, before its ring
 * is read, so that none is left that the read has already answered.
 * Returns true when the plug has gone. */
bool plug_ring_bells(int fd, bool hup)
{
	struct iovec iov[FWD_BATCH];
	size_t len[FWD_BATCH];

	for (int i = 0; i < FWD_BATCH; i++)
		iov[i] = {bell_buf[i], sizeof(bell_buf[i])};
	if (sys_recv_many(fd, iov, len, FWD_BATCH) < 0 && errno != EAGAIN &&
	    errno != EWOULDBLOCK && errno != EINTR)
		return true;
	return hup;
}

/*
 * Reads a batch of frames from the ring of plug p. A full batch leaves the
 * port marked as having more, for fwd_tidy; otherwise the switch arms the
 * ring, and looks once more. Frames the plug wrote before it hung up are
 * still delivered. Returns true when more may be waiting.
 */
bool plug_read_ring(FwdBatch &b, int p, bool hup)
{
	Port &pt = port_get(p);
	bool gone = plug_ring_bells(pt.data, hup);

	/* A held plug's frames stay in its ring until fwd_tidy lets it go; a
	 * plug that has gone is read out whatever it waited for. */
	if (!gone && fwd_held(p, clock_now_ms())) {
		pt.more = true;
		return false;
	}
	int n = ring_take(&pt.ring, &b.buf[0][0], FWD_FRAME_ROOM, b.len, FWD_BATCH);
	if (n == RING_GARBAGE) {
		port_detach(p, "garbage in its ring");
		return false;
	}
	b.n = n;
	fwd_forward(b, p, clock_now_ms());
	if (gone) {
		fwd_release(p, clock_now_ms());
		if (n < FWD_BATCH) {
			port_detach(p, "plug hung up");
			return false;
		}
	}
	pt.more = n == FWD_BATCH || pt.hold.held_for != 0 || ring_rx_arm(&pt.ring);
	return pt.more && pt.hold.held_for == 0;
}

/* Reads whatever the plug has sent, through its ring or its socket. */
bool plug_read(FwdBatch &b, int p, bool hup)
{
	if (port_get(p).ring.region != nullptr)
		return plug_read_ring(b, p, hup);
	return plug_read_socket(b, p, hup);
}

/* Batches a plug that has closed its control connection may still send:
 * what a full ring holds, twice over. Frames it sent before it left are
 * delivered; one that goes on filling its ring is not served for ever. */
constexpr uint32_t CLOSING_BATCHES_MAX = 2 * KRIX_RING_SLOTS / FWD_BATCH;

/* A plug has nothing to say on its control connection; anything read there
 * is dropped, and the end of it is the plug leaving. Frames the plug sent
 * before it left may still wait on its data channel; they are delivered
 * first, one batch per pass (the end of the connection is reported again
 * in every pass), so that the other ports keep their turn meanwhile. */
void plug_ctl(FwdBatch &b, int p, int fd)
{
	char c;
	ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);

	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
		bool more = plug_read(b, p, true);
		if (port_in_use(p) && (!more || ++port_get(p).closing >= CLOSING_BATCHES_MAX))
			port_detach(p, "plug closed");
	}
}

void plug_receive(FwdBatch &b, int p, const struct pollfd &pfd, int sub)
{
	if (sub == PORT_SUB_CTL)
		plug_ctl(b, p, pfd.fd);
	else
		plug_read(b, p, pfd.revents & (POLLHUP | POLLERR));
}

void plug_send_socket(int p, const struct iovec *iov, int k)
{
	int sent = sys_send_many(port_get(p).data, iov, k);

	if (sent < 0) {
		plug_send_failed(p, errno);
		sent = 0;
	}
	fwd_count_sent(p, iov, k, sent);
}

/* Puts frames into plug p's ring, ringing it when it said it may sleep
 * (krix_ring.h). */
void plug_send_ring(int p, const struct iovec *iov, int k)
{
	Port &pt = port_get(p);
	bool kick;
	int sent = ring_put(&pt.ring, iov, (unsigned)k, &kick);

	if (sent == RING_GARBAGE) {
		log_line(LOG_WARNING, "port %d: garbage in its ring", p);
		port_fail(p);
		sent = 0;
	} else if (kick && send(pt.data, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
		plug_send_failed(p, errno);
	}
	fwd_count_sent(p, iov, k, sent);
}

bool plug_ring_queue(Port &pt, HoldQueue *q)
{
	q->wakes = pt.room_bell;
	q->room = ring_tx_room(&pt.ring);
	q->taken = ring_tx_taken(&pt.ring);
	q->slots = KRIX_RING_SLOTS;
	return true;
}

bool plug_ring_arm(Port &pt, uint32_t room)
{
	return ring_tx_arm_room(&pt.ring, room);
}

/* A ring with frames beyond its last batch, or held back: one more batch
 * when it is let go; asks for the doorbell of the plug it waits for, or
 * finds the room already there. */
int plug_ring_tidy(FwdBatch &b, int p, int64_t now_ms)
{
	if (!fwd_held(p, now_ms) && plug_read_ring(b, p, false))
		return 0;
	if (port_get(p).hold.held_for == 0)
		return -1;
	return fwd_held(p, now_ms) ? 1 : 0;
}

const PortOps PLUG_SOCKET_OPS = {
	.kind = "plug",
	.poll = plug_poll,
	.receive = plug_receive,
	.send = plug_send_socket,
	.queue = nullptr,
	.queue_arm = nullptr,
	.sender_waits = false,
	.tidy = nullptr,
	.detach = plug_detach,
	.notify_suppress = nullptr,
};

const PortOps PLUG_RING_OPS = {
	.kind = "plug",
	.poll = plug_poll,
	.receive = plug_receive,
	.send = plug_send_ring,
	.queue = plug_ring_queue,
	.queue_arm = plug_ring_arm,
	.sender_waits = true,
	.tidy = plug_ring_tidy,
	.detach = plug_detach,
	.notify_suppress = nullptr,
};

} // namespace

void port_use_shm(bool on)
{
	port_shm = on;
}

int port_attach_plug(int want, int ctl, bool shm, int *plug_fd, int *region_fd, const char *descr,
		     int pid)
{
	int sv[2];
	Ring ring = {};

	int p = port_find_free(want);

	if (p < 0)
		return p;
	if (sys_channel_pair(sv, CHANNEL_BUF) < 0)
		return -errno;
	*region_fd = -1;
	if (shm && port_shm) {
		/* Without a region the plug still works, over the socket. */
		*region_fd = ring_create(&ring);
		if (*region_fd < 0)
			log_line(LOG_WARNING, "port %d: no shared memory: %s", p, strerror(errno));
	}
	/* The kind is decided here, once: with a region, frames go through it. */
	const PortOps *ops = ring.region != nullptr ? &PLUG_RING_OPS : &PLUG_SOCKET_OPS;
	port_take(p, ops, ctl, sv[0], pid, descr);
	port_get(p).ring = ring;
	*plug_fd = sv[1];
	return p;
}

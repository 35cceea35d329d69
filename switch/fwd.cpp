/*
 * fwd.cpp: ports to ports. Every send is nonblocking: a plug that does not
 * read loses the frames meant for it (counted), and the other ports never
 * wait for it for long. Frames are read into one batch allocated once.
 *
 * Holding senders back. A plug that reads its ring more slowly than another
 * plug sends to it would lose, at its full ring, every frame beyond what it
 * reads, while the switch spent a core taking them from the sender only to
 * drop them. So when a batch of frames all for one plug leaves that plug's
 * ring with less room than one more batch, the switch stops taking frames
 * from the sender's ring until that plug has taken half of its ring, which
 * it announces with a doorbell (krix_ring.h, "Room"): the frames wait in the
 * sender's ring, and a sender that fills it waits in krix_send, as on a
 * busy link. Only a sender with a ring is held, and only for a plug that
 * rings for room. The bounds:
 * - a plug that takes fewer than a sixteenth of its ring in hold_ms (-w)
 *   while a sender waits for it is stuck: nobody waits for it until it has
 *   taken that many, and its frames are dropped and counted as before; so a
 *   plug that stops reading costs a sender one such wait, and one that
 *   trickles holds a sender for no longer than 8 * hold_ms at a time;
 * - a sender that has sent frames to more than one port by unicast within
 *   the last second is not held at all;
 * - nobody waits for a port that is itself held, so waits never close into
 *   a circle (two plugs sending flat out to each other and reading only
 *   between their sends would otherwise wait for each other for good).
 */
#include "fwd.h"

#include "clock.h"
#include "fdb.h"
#include "log.h"
#include "port.h"
#include "stream_port.h"
#include "tap.h"
#include "../krixplug/krix_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

/* How long a sender waits for a plug that takes fewer than FWD_DRAIN_MIN
 * frames; 0: never. */
int hold_ms = FWD_WAIT_DEFAULT_MS;

/* What a plug must take within hold_ms to be waited for: at this pace it
 * frees half of its ring, which ends a wait, within 8 * hold_ms. */
constexpr int32_t FWD_DRAIN_MIN = KRIX_RING_SLOTS / 16;

/* How long a sender counts as feeding several ports after it last sent
 * frames by unicast to a port other than the one before. */
constexpr int64_t FWD_FANOUT_MS = 1000;

/* Which descriptor of a plug a poll entry watches. */
constexpr int SUB_DATA = 0;
constexpr int SUB_CTL = 1;

FwdBatch rx_batch;

/* Where a plug's doorbells are read to; they carry nothing. */
uint8_t bell_buf[FWD_BATCH][8];

/* A send that failed for want of room costs the frame; any other failure
 * means the plug is gone, and the port is freed after this pass. */
void fwd_send_failed(int p, int err)
{
	if (port_get(p).kind == PORT_PLUG && err != EAGAIN && err != EWOULDBLOCK &&
	    err != ENOBUFS && err != EINTR)
		port_fail(p);
}

/* The first sent of the k frames of iov left through pt; the rest were
 * dropped for want of room. */
void fwd_count_sent(Port &pt, const struct iovec *iov, int k, int sent)
{
	pt.count.tx_frames += (unsigned)sent;
	for (int i = 0; i < sent; i++)
		pt.count.tx_bytes += iov[i].iov_len;
	pt.count.drop_queue += (unsigned)(k - sent);
}

/* Puts frames into plug p's ring, ringing it when it said it may sleep
 * (krix_ring.h). Returns how many went in. */
int fwd_ring_put(int p, const struct iovec *iov, int k)
{
	Port &pt = port_get(p);
	bool kick;
	int sent = ring_put(&pt.ring, iov, (unsigned)k, &kick);

	if (sent == RING_GARBAGE) {
		log_line(LOG_WARNING, "port %d: garbage in its ring", p);
		port_fail(p);
		return 0;
	}
	if (kick && send(pt.data, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
		fwd_send_failed(p, errno);
	return sent;
}

/* Whether plug d takes frames fast enough to be waited for: FWD_DRAIN_MIN or
 * more since its progress was last marked, or less than hold_ms ago. Marks it
 * stuck otherwise. Only forward moves of the plug's tail count, so a plug
 * that moves it back and forth does not pass for one that reads. */
bool fwd_drains(int d, int64_t now_ms)
{
	Port &pt = port_get(d);
	int32_t moved = (int32_t)(ring_tx_taken(&pt.ring) - pt.drain_seen);

	if (moved >= FWD_DRAIN_MIN) {
		pt.drain_seen += (uint32_t)moved;
		pt.drain_ms = now_ms;
		pt.stuck = false;
	} else if (!pt.stuck && now_ms - pt.drain_ms >= hold_ms) {
		pt.stuck = true;
		log_line(LOG_DEBUG, "port %d: took fewer than %d frames in %d ms; frames for it are dropped",
			 d, (int)FWD_DRAIN_MIN, hold_ms);
	}
	return !pt.stuck;
}

/* After a batch of frames for plug d alone went into d's ring: holds the
 * sender, port in, back when d has no room for another batch and may be
 * waited for. */
void fwd_maybe_hold(int in, int d, int64_t now_ms)
{
	Port &src = port_get(in);
	Port &dst = port_get(d);

	if (hold_ms == 0 || src.ring.region == nullptr || src.held_for != 0 || dst.ring.region == nullptr ||
	    !dst.room_bell || dst.held_for != 0 || !port_takes(d))
		return;
	int room = ring_tx_room(&dst.ring);
	if (room == RING_GARBAGE || room >= FWD_BATCH)
		return;
	/* The first wait for d in a while measures its progress afresh. */
	if (!dst.stuck && now_ms - dst.drain_ms > hold_ms) {
		dst.drain_seen = ring_tx_taken(&dst.ring);
		dst.drain_ms = now_ms;
	}
	if (fwd_drains(d, now_ms)) {
		src.held_for = d;
		src.held_since = now_ms;
	}
}

/* Ends port p's wait, if any, counting its time. */
void fwd_release(Port &src, int64_t now_ms)
{
	src.count.held_ms = port_held_ms(src, now_ms);
	src.held_for = 0;
}

/* True while port p must go on waiting for the plug its frames are held
 * for, which is then asked to ring; lets p go otherwise. */
bool fwd_held(int p, int64_t now_ms)
{
	Port &src = port_get(p);
	int d = src.held_for;

	if (d == 0)
		return false;
	if (port_takes(d) && port_get(d).ring.region != nullptr) {
		Ring &r = port_get(d).ring;
		int room = ring_tx_room(&r);
		if (room != RING_GARBAGE && room < (int)KRIX_RING_SLOTS / 2 && fwd_drains(d, now_ms) &&
		    !ring_tx_arm_room(&r, KRIX_RING_SLOTS / 2))
			return true;
	}
	fwd_release(src, now_ms);
	return false;
}

/* Sends the frames of b from port in that are bound for port p, without
 * ever waiting: what does not fit now is dropped and counted. */
void fwd_send(const FwdBatch &b, int p, int in)
{
	Port &pt = port_get(p);
	struct iovec iov[FWD_BATCH];
	int k = 0;

	for (int i = 0; i < b.n; i++)
		if (b.out[i] == p || (b.out[i] == FWD_OUT_FLOOD && p != in))
			iov[k++] = {const_cast<uint8_t *>(b.buf[i]), b.len[i]};
	if (k == 0)
		return;
	if (pt.kind == PORT_STREAM) {
		stream_port_send(p, iov, k);
		return;
	}
	if (pt.ring.region != nullptr) {
		fwd_count_sent(pt, iov, k, fwd_ring_put(p, iov, k));
		return;
	}
	if (pt.kind == PORT_TAP) {
		/* A TAP descriptor takes one frame per write; one that fails is
		 * dropped and the rest still tried. */
		for (int i = 0; i < k; i++) {
			if (tap_write(pt.data, iov[i].iov_base, iov[i].iov_len) >= 0) {
				pt.count.tx_frames++;
				pt.count.tx_bytes += iov[i].iov_len;
			} else {
				pt.count.drop_queue++;
				fwd_send_failed(p, errno);
			}
		}
		return;
	}
	int sent = sys_send_many(pt.data, iov, k);
	if (sent < 0) {
		fwd_send_failed(p, errno);
		sent = 0;
	}
	fwd_count_sent(pt, iov, k, sent);
}

/* A source address is never a group address, nor all zeros; a frame that
 * shows one is forged or broken, and learning it would steer frames for a
 * group to one port. */
bool fwd_source_ok(const uint8_t *frame)
{
	static const uint8_t ZERO[6] = {};

	return !(frame[6] & 1) && memcmp(frame + 6, ZERO, sizeof(ZERO)) != 0;
}

/* Learns the source of one frame from port in and says where it goes.
 * Frames outside the carried sizes or from no valid source are counted and
 * go nowhere. */
int fwd_classify(int in, const uint8_t *frame, size_t len, int64_t now_ms)
{
	PortCounters &c = port_get(in).count;

	if (len < KRIX_FRAME_MIN || len > KRIX_FRAME_MAX) {
		c.drop_size++;
		log_line(LOG_DEBUG, "port %d: dropped a frame of %zu bytes", in, len);
		return FWD_OUT_NONE;
	}
	if (!fwd_source_ok(frame)) {
		c.drop_source++;
		log_line(LOG_DEBUG, "port %d: dropped a frame from a group or zero source", in);
		return FWD_OUT_NONE;
	}
	c.rx_frames++;
	c.rx_bytes += len;
	fdb_learn(frame + 6, in, now_ms);
	int out = (frame[0] & 1) ? FWD_OUT_FLOOD : fdb_lookup(frame, now_ms);
	return out == in ? FWD_OUT_NONE : out;
}

/* Drains the doorbells of a plug with a region in one call, before its ring
 * is read, so that none is left that the read has already answered.
 * Returns true when the plug has gone. */
bool fwd_ring_bells(int fd, bool hup)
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
bool fwd_read_ring(FwdBatch &b, int p, bool hup)
{
	Port &pt = port_get(p);
	bool gone = fwd_ring_bells(pt.data, hup);

	/* A held plug's frames stay in its ring until fwd_tidy lets it go; a
	 * plug that has gone is read out whatever it waited for. */
	if (!gone && fwd_held(p, clock_now_ms())) {
		pt.ring_waiting = true;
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
		fwd_release(pt, clock_now_ms());
		if (n < FWD_BATCH) {
			port_detach(p, "plug hung up");
			return false;
		}
	}
	pt.ring_waiting = n == FWD_BATCH || pt.held_for != 0 || ring_rx_arm(&pt.ring);
	return pt.ring_waiting && pt.held_for == 0;
}

/* Reads a batch of frames from plug p. At the plug's end a seqpacket
 * socket yields empty messages, which with hup set mean it has gone.
 * Returns true when the batch was full, so that more may be waiting. */
bool fwd_read_plug(FwdBatch &b, int p, bool hup)
{
	int fd = port_get(p).data;
	struct iovec iov[FWD_BATCH];
	bool gone = false;

	if (port_get(p).ring.region != nullptr)
		return fwd_read_ring(b, p, hup);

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

void fwd_read_tap(FwdBatch &b, int p)
{
	const Port &pt = port_get(p);
	int n = 0;

	while (n < FWD_BATCH) {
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
	fwd_forward(b, p, clock_now_ms());
}

/* A plug has nothing to say on its control connection; anything read there
 * is dropped, and the end of it is the plug leaving. */
void fwd_plug_ctl(FwdBatch &b, int p, int fd)
{
	char c;
	ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);

	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
		/* Frames the plug sent before it left may still wait on its
		 * data channel; they are delivered first. */
		while (fwd_read_plug(b, p, true))
			;
		if (port_get(p).kind != PORT_FREE)
			port_detach(p, "plug closed");
	}
}

void fwd_poll_handle(const struct pollfd &pfd, const LoopRef &ref)
{
	int p = ref.index;
	const Port &pt = port_get(p);

	if (pt.kind == PORT_FREE || pfd.fd != (ref.sub == SUB_CTL ? pt.ctl : pt.data))
		return;
	if (pt.kind == PORT_STREAM) {
		/* The rest of a frame goes out before anything is read, so
		 * that the frames read may follow it in this pass. */
		if (pfd.revents & POLLOUT)
			stream_port_send(p, nullptr, 0);
		if (pfd.revents & (POLLIN | POLLHUP | POLLERR))
			stream_port_read(rx_batch, p);
	} else if (pt.kind == PORT_TAP)
		fwd_read_tap(rx_batch, p);
	else if (ref.sub == SUB_CTL)
		fwd_plug_ctl(rx_batch, p, pfd.fd);
	else
		fwd_read_plug(rx_batch, p, pfd.revents & (POLLHUP | POLLERR));
}

} // namespace

void fwd_set_wait(int ms)
{
	hold_ms = ms;
}

/*
 * All of the batch is learned before anything is sent, which decides every
 * frame exactly as forwarding them one at a time would, as nothing is
 * learned from the sends. Then each output port gets its frames in one go.
 */
void fwd_forward(FwdBatch &b, int in, int64_t now_ms)
{
	int dest[FWD_BATCH], ndest = 0;
	bool flood = false;

	for (int i = 0; i < b.n; i++) {
		int out = fwd_classify(in, b.buf[i], b.len[i], now_ms);
		b.out[i] = out;
		if (out == FWD_OUT_FLOOD)
			flood = true;
		else if (out > 0 && std::find(dest, dest + ndest, out) == dest + ndest)
			dest[ndest++] = out;
	}
	if (flood) {
		for (int p = 1; p <= port_count(); p++)
			if (p != in && port_takes(p))
				fwd_send(b, p, in);
		return;
	}
	for (int d = 0; d < ndest; d++)
		if (port_takes(dest[d]))
			fwd_send(b, dest[d], in);
	/* Only a sender whose frames all go one way waits: one that feeds
	 * several ports, as a bridge to the network does, would hold up the
	 * frames for all of them behind the one slow reader. */
	Port &src = port_get(in);
	if (ndest > 1 || (ndest == 1 && src.last_out != 0 && src.last_out != dest[0])) {
		src.fanned = true;
		src.fanout_ms = now_ms;
	}
	if (ndest > 0)
		src.last_out = dest[ndest - 1];
	if (ndest == 1 && !(src.fanned && now_ms - src.fanout_ms < FWD_FANOUT_MS))
		fwd_maybe_hold(in, dest[0], now_ms);
}

int fwd_poll_fill(struct pollfd *pfd, LoopRef *ref)
{
	int n = 0;

	for (int p = 1; p <= port_count(); p++) {
		const Port &pt = port_get(p);
		if (pt.kind == PORT_FREE)
			continue;
		short events = POLLIN;
		if (pt.kind == PORT_STREAM && stream_port_pending(p))
			events |= POLLOUT;
		pfd[n] = {pt.data, events, 0};
		ref[n++] = {fwd_poll_handle, p, SUB_DATA};
		if (pt.kind == PORT_PLUG) {
			pfd[n] = {pt.ctl, POLLIN, 0};
			ref[n++] = {fwd_poll_handle, p, SUB_CTL};
		}
	}
	return n;
}

int fwd_poll_max(void)
{
	return 2 * port_count();
}

/* Rings with frames beyond their last batch get one more batch each per
 * pass, and the next wait does not sleep while any has more; so a busy
 * plug costs no system call per frame, and the other ports still get their
 * turn between its batches. A held ring is looked at again on the doorbell
 * of the plug it waits for, and at least every millisecond: a plug that
 * reads but does not ring delays its senders by no more than that. */
int fwd_tidy(int64_t now_ms)
{
	bool more = false;
	int wait = -1;

	port_reap();
	for (int p = 1; p <= port_count(); p++) {
		const Port &pt = port_get(p);
		if (!pt.ring_waiting || !port_takes(p))
			continue;
		if (!fwd_held(p, now_ms) && fwd_read_ring(rx_batch, p, false)) {
			more = true;
		} else if (pt.held_for != 0) {
			/* Held before or by this batch: asks for the doorbell, or
			 * finds the room already there. */
			if (!fwd_held(p, now_ms)) {
				more = true;
				continue;
			}
			wait = 1;
		}
	}
	return more ? 0 : wait;
}

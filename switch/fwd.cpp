/*
 * fwd.cpp: ports to ports. Every send is nonblocking: a peer that does not
 * read loses the frames meant for it (counted), and the other ports never
 * wait for it for long; holdback.cpp decides when a sender waits for a
 * slower reader instead. Frames are read into one batch allocated once.
 * Nothing here asks which kind a port is: reads, sends and queue states go
 * through the port's operations.
 */
#include "fwd.h"

#include "capture.h"
#include "clock.h"
#include "event.h"
#include "fdb.h"
#include "log.h"
#include "port.h"
#include "../krixplug/krix_wire.h"

#include <algorithm>
#include <cstring>

namespace {

FwdBatch rx_batch;

static_assert(FWD_BATCH <= 32, "a send's skipped frames are bits of Port::skipped");

/* Hands the frames that left through port p to the captures. A kind sends
 * the frames it can in order; those it drops are the last ones, or it
 * marks them (port_skipped): the frames its send counted are then the
 * first ones given to it that are not marked. */
[[gnu::noinline]] void fwd_tap_out(Port &pt, int p, const struct iovec *iov, int k)
{
	uint64_t before = pt.count.tx_frames;
	struct iovec sent[FWD_BATCH];
	int n = 0;

	pt.skipped = 0;
	pt.ops->send(p, iov, k);
	int left = (int)(pt.count.tx_frames - before);
	for (int i = 0; i < k && n < left; i++)
		if (!(pt.skipped >> i & 1))
			sent[n++] = iov[i];
	capture_tap(p, KRIX_CAPTURE_OUT, sent, n);
}

/* Sends the frames of b from port in that are bound for port p. */
void fwd_send(const FwdBatch &b, int p, int in)
{
	struct iovec iov[FWD_BATCH];
	int k = 0;

	for (int i = 0; i < b.n; i++)
		if (b.out[i] == p || (b.out[i] == FWD_OUT_FLOOD && p != in))
			iov[k++] = {const_cast<uint8_t *>(b.buf[i]), b.len[i]};
	if (k == 0)
		return;
	/* With no capture running a send is what it always was. */
	if (capture_running == 0)
		port_get(p).ops->send(p, iov, k);
	else
		fwd_tap_out(port_get(p), p, iov, k);
}

/* What learning a source address did, beyond refreshing it: a refusal is
 * counted on the port that claimed the address, and a monitor hears of
 * every change. */
[[gnu::noinline]] void fwd_learned(int in, const uint8_t *mac, FdbLearn r, int other)
{
	if (fdb_refused(r))
		port_get(in).count.learn_refused++;
	if (event_monitors == 0)
		return;
	if (r == FDB_LEARNED)
		event_learned(mac, in);
	else if (r == FDB_MOVED)
		event_moved(mac, other, in);
	else if (r == FDB_HELD || r == FDB_PINNED)
		event_refused(mac, other, in, r == FDB_PINNED);
}

/* Hands a frame that came in on port in to the captures. */
[[gnu::noinline]] void fwd_tap_in(int in, const uint8_t *frame, size_t len)
{
	struct iovec iov = {const_cast<uint8_t *>(frame), len};

	capture_tap(in, KRIX_CAPTURE_IN, &iov, 1);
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
	if (capture_running != 0)
		fwd_tap_in(in, frame, len);
	/* A source that was not learned is still forwarded; frames for it are
	 * flooded, or go to the port that holds it. */
	int other = 0;
	FdbLearn r = fdb_learn(frame + 6, in, now_ms, &other);
	if (r != FDB_REFRESHED)
		fwd_learned(in, frame + 6, r, other);
	int out = (frame[0] & 1) ? FWD_OUT_FLOOD : fdb_lookup(frame, now_ms);
	return out == in ? FWD_OUT_NONE : out;
}

/* The queue of port d as the hold-back policy sees it, or nullptr when d
 * has none to wait for or has failed. */
const HoldQueue *fwd_queue(int d, HoldQueue *q)
{
	Port &pt = port_get(d);

	if (!port_takes(d) || pt.ops->queue == nullptr || !pt.ops->queue(pt, q))
		return nullptr;
	return q;
}

/* After a batch of frames for port d alone went into d's queue: holds the
 * sender, port in, back when d has no room for another batch and may be
 * waited for. */
/* True when sender p's ring holds a frame, not yet taken, that is for a
 * port other than d (a group frame, or one whose destination is not known
 * on d): holding p for d would make it wait behind d's frames. Frames found
 * to be for d are not looked at again while the wait lasts. */
bool fwd_others_wait(int p, int d, int64_t now_ms)
{
	Port &pt = port_get(p);
	uint8_t dst[6];

	if (pt.ring.region == nullptr)
		return false;
	while (ring_rx_peek_dst(&pt.ring, pt.hold.scanned, dst)) {
		if ((dst[0] & 1) || fdb_lookup(dst, now_ms) != d)
			return true;
		pt.hold.scanned++;
	}
	return false;
}

void fwd_maybe_hold(int in, int d, int64_t now_ms)
{
	Port &src = port_get(in);
	Port &dst = port_get(d);
	HoldQueue q;

	if (!holdback_start(src.hold, src.ops->sender_waits, d, dst.hold, port_takes(d),
			    fwd_queue(d, &q), now_ms))
		return;
	src.hold.scanned = src.ring.rx_tail;
	if (fwd_others_wait(in, d, now_ms))
		fwd_release(in, now_ms);
}

void fwd_poll_handle(const struct pollfd &pfd, const LoopRef &ref)
{
	int p = ref.index;
	const Port &pt = port_get(p);

	if (pt.ops == nullptr || pfd.fd != (ref.sub == PORT_SUB_CTL ? pt.ctl : pt.data))
		return;
	pt.ops->receive(rx_batch, p, pfd, ref.sub);
}

} // namespace

void fwd_set_wait(int ms)
{
	holdback_set_wait(ms);
}

void fwd_count_sent(int p, const struct iovec *iov, int k, int sent)
{
	PortCounters &c = port_get(p).count;

	c.tx_frames += (unsigned)sent;
	for (int i = 0; i < sent; i++)
		c.tx_bytes += iov[i].iov_len;
	c.drop_queue += (unsigned)(k - sent);
}

bool fwd_held(int p, int64_t now_ms)
{
	Port &src = port_get(p);
	int d = src.hold.held_for;
	HoldQueue q;

	if (d == 0)
		return false;
	Port &dst = port_get(d);
	const HoldQueue *dq = fwd_queue(d, &q);
	if (holdback_in_budget(src.hold, now_ms) && !fwd_others_wait(p, d, now_ms) &&
	    holdback_keep(d, dst.hold, dq, now_ms) && !dst.ops->queue_arm(dst, dq->slots / 2))
		return true;
	fwd_release(p, now_ms);
	return false;
}

void fwd_release(int p, int64_t now_ms)
{
	Port &pt = port_get(p);

	holdback_release(pt.hold, &pt.count.held_ms, now_ms);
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
		for (int p = 1; p <= port_last(); p++)
			if (p != in && port_takes(p))
				fwd_send(b, p, in);
		return;
	}
	for (int d = 0; d < ndest; d++)
		if (port_takes(dest[d]))
			fwd_send(b, dest[d], in);
	if (holdback_note_sends(port_get(in).hold, dest, ndest, now_ms))
		fwd_maybe_hold(in, dest[0], now_ms);
}

int fwd_poll_fill(struct pollfd *pfd, LoopRef *ref)
{
	int n = 0;
	int sub[PORT_POLL_MAX];

	for (int p = 1; p <= port_last(); p++) {
		const Port &pt = port_get(p);
		if (pt.ops == nullptr)
			continue;
		int k = pt.ops->poll(pt, pfd + n, sub);
		for (int i = 0; i < k; i++)
			ref[n + i] = {fwd_poll_handle, p, sub[i]};
		n += k;
	}
	return n;
}

int fwd_poll_max(void)
{
	return PORT_POLL_MAX * port_count();
}

/* Ports with frames beyond their last batch get one more batch each per
 * pass, and the next wait does not sleep while any has more; so a busy
 * plug costs no system call per frame, and the other ports still get their
 * turn between its batches. A port held back is looked at again when the
 * port it waits for rings, and at least every millisecond: a reader that
 * reads but does not ring delays its senders by no more than that. */
int fwd_tidy(int64_t now_ms)
{
	bool more = false;
	int wait = -1;

	port_reap();
	for (int p = 1; p <= port_last(); p++) {
		const Port &pt = port_get(p);
		if (!pt.more || !port_takes(p) || pt.ops->tidy == nullptr)
			continue;
		int r = pt.ops->tidy(rx_batch, p, now_ms);
		if (r == 0)
			more = true;
		else if (r > 0)
			wait = 1;
	}
	return more ? 0 : wait;
}

bool fwd_busy_quiet(bool quiet)
{
	bool pending = false;

	for (int p = 1; p <= port_last(); p++) {
		Port &pt = port_get(p);
		if (port_takes(p) && pt.ops->notify_suppress != nullptr)
			pending |= pt.ops->notify_suppress(pt, quiet);
	}
	return pending;
}

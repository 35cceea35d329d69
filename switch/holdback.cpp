/*
 * holdback.cpp: holding senders back.
 *
 * A plug that reads its ring more slowly than another plug sends to it
 * would lose, at its full ring, every frame beyond what it reads, while the
 * switch spent a core taking them from the sender only to drop them. So
 * when a batch of frames all for one reader leaves that reader's queue with
 * less room than one more batch, the switch stops taking frames from the
 * sender's own queue until the reader has taken half of its queue, which it
 * announces with a doorbell (krix_ring.h, "Room"): the frames wait in the
 * sender's ring, and a sender that fills it waits in krix_send, as on a
 * busy link. Only a sender whose frames can wait in a queue of its own is
 * held, and only for a reader that rings for room. The bounds:
 * - a reader that takes fewer than a sixteenth of its queue in hold_ms (-w)
 *   while a sender waits for it is stuck: nobody waits for it until it has
 *   taken that many, and its frames are dropped and counted as before; so a
 *   reader that stops costs a sender one such wait, and one that trickles
 *   holds a sender for no longer than 8 * hold_ms at a time;
 * - a sender that has sent frames to more than one port by unicast within
 *   the last second is not held at all;
 * - nobody waits for a port that is itself held, so waits never close into
 *   a circle (two plugs sending flat out to each other and reading only
 *   between their sends would otherwise wait for each other for good);
 * - a sender waits HOLD_BUDGET_MS at most in one go, and at most twice that
 *   in any one second: what it has waited is taken from HOLD_BUDGET_MS in
 *   hand, which it earns back at HOLD_BUDGET_MS a second, and with nothing
 *   in hand it is not held. So a reader that takes just enough not to count
 *   as stuck, while another sender keeps its queue full, holds a sender
 *   back for no more than 300 ms a second, and its frames are dropped and
 *   counted for the rest, as they would be with -w 0;
 * - fwd.cpp lets a sender go as soon as its queue holds a frame for any
 *   port but the one it waits for, so that frame does not wait behind
 *   frames for a slower reader.
 */
#include "holdback.h"

#include "log.h"
#include "sys.h"

#include <algorithm>

namespace {

/* How long a sender waits for a reader that takes fewer than a sixteenth
 * of its queue; 0: never. */
int hold_ms = HOLD_WAIT_DEFAULT_MS;

/* How long a sender counts as feeding several ports after it last sent
 * frames by unicast to a port other than the one before. */
constexpr int64_t FANOUT_MS = 1000;

/* What a reader must take within hold_ms to be waited for: at this pace it
 * frees half of its queue, which ends a wait, within 8 * hold_ms. */
int32_t drain_min(const HoldQueue &q)
{
	return (int32_t)(q.slots / 16);
}

/* Whether reader d takes frames fast enough to be waited for: a sixteenth
 * of its queue or more since its progress was last marked, or less than
 * hold_ms ago. Marks it stuck otherwise. Only forward moves count, so a
 * reader that moves its tail back and forth does not pass for one that
 * reads. */
bool holdback_drains(int d, HoldState &dst, const HoldQueue &q, int64_t now_ms)
{
	int32_t moved = (int32_t)(q.taken - dst.drain_seen);

	if (moved >= drain_min(q)) {
		dst.drain_seen += (uint32_t)moved;
		dst.drain_ms = now_ms;
		dst.stuck = false;
	} else if (!dst.stuck && now_ms - dst.drain_ms >= hold_ms) {
		dst.stuck = true;
		log_line(LOG_DEBUG, "port %d: took fewer than %d frames in %d ms; frames for it are dropped",
			 d, (int)drain_min(q), hold_ms);
	}
	return !dst.stuck;
}

/* What src could wait at now_ms, leaving aside a wait under way. */
int64_t holdback_budget(const HoldState &src, int64_t now_ms)
{
	int64_t earned = (now_ms - src.budget_at) * HOLD_BUDGET_MS / 1000;

	return std::min(HOLD_BUDGET_MS, src.budget_ms + std::max<int64_t>(earned, 0));
}

} // namespace

void holdback_set_wait(int ms)
{
	hold_ms = ms;
}

/* Only a sender whose frames all go one way waits: one that feeds several
 * ports, as a bridge to the network does, would hold up the frames for all
 * of them behind the one slow reader. */
bool holdback_note_sends(HoldState &src, const int *dest, int ndest, int64_t now_ms)
{
	if (ndest > 1 || (ndest == 1 && src.last_out != 0 && src.last_out != dest[0])) {
		src.fanned = true;
		src.fanout_ms = now_ms;
	}
	if (ndest > 0)
		src.last_out = dest[ndest - 1];
	return ndest == 1 && !(src.fanned && now_ms - src.fanout_ms < FANOUT_MS);
}

bool holdback_start(HoldState &src, bool src_can_wait, int d, HoldState &dst, bool dst_takes,
		    const HoldQueue *q, int64_t now_ms)
{
	if (hold_ms == 0 || !src_can_wait || src.held_for != 0 || q == nullptr || !q->wakes ||
	    dst.held_for != 0 || !dst_takes)
		return false;
	if (q->room < 0 || q->room >= SYS_BATCH_MAX)
		return false;
	/* The first wait for d in a while measures its progress afresh. */
	if (!dst.stuck && now_ms - dst.drain_ms > hold_ms) {
		dst.drain_seen = q->taken;
		dst.drain_ms = now_ms;
	}
	int64_t budget = holdback_budget(src, now_ms);
	if (budget < 1 || !holdback_drains(d, dst, *q, now_ms))
		return false;
	src.budget_ms = budget;
	src.budget_at = now_ms;
	src.held_for = d;
	src.held_since = now_ms;
	return true;
}

bool holdback_keep(int d, HoldState &dst, const HoldQueue *q, int64_t now_ms)
{
	return q != nullptr && q->room >= 0 && q->room < (int)(q->slots / 2) &&
	       holdback_drains(d, dst, *q, now_ms);
}

bool holdback_in_budget(const HoldState &src, int64_t now_ms)
{
	return src.held_for == 0 || now_ms - src.held_since < holdback_budget(src, now_ms);
}

void holdback_release(HoldState &src, uint64_t *held_ms, int64_t now_ms)
{
	if (src.held_for != 0) {
		int64_t waited = std::max<int64_t>(now_ms - src.held_since, 0);
		src.budget_ms = std::max<int64_t>(holdback_budget(src, now_ms) - waited, 0);
		src.budget_at = now_ms;
	}
	*held_ms = holdback_held_ms(src, *held_ms, now_ms);
	src.held_for = 0;
}

uint64_t holdback_held_ms(const HoldState &src, uint64_t ended_ms, int64_t now_ms)
{
	int64_t now = src.held_for != 0 ? now_ms - src.held_since : 0;
	return ended_ms + (uint64_t)(now > 0 ? now : 0);
}

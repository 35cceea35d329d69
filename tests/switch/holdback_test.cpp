/*
 * holdback_test.cpp: the sender hold-back policy on its own, with no port,
 * socket or ring: senders and queue states in, hold or drop out, on a
 * clock the test sets.
 */
#include "holdback.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

namespace {

constexpr uint32_t SLOTS = 2048;
constexpr int WAIT_MS = 50;
constexpr int64_t NOW = 100000;
constexpr int D = 2; /* the reader's port */

/* A reader's queue that rings for room, with room frames free. */
HoldQueue queue(int room, uint32_t taken = 0, bool wakes = true)
{
	return {wakes, room, taken, SLOTS};
}

class HoldbackTest : public ::testing::Test {
protected:
	void SetUp() override { holdback_set_wait(WAIT_MS); }
	void TearDown() override { holdback_set_wait(HOLD_WAIT_DEFAULT_MS); }
};

/* Whether a sender starts to wait after a batch for one reader. */
TEST_F(HoldbackTest, SenderWaitsOnlyForAFullQueueOfAReaderThatRings)
{
	struct Row {
		const char *name;
		int         wait_ms;     /* -w */
		bool        can_wait;    /* the sender's frames can wait in its own queue */
		int         src_held;    /* the port the sender already waits for, or 0 */
		int         dst_held;    /* the port the reader itself waits for, or 0 */
		bool        dst_takes;   /* the reader is there and has not failed */
		bool        has_queue;   /* the reader's kind has a queue to wait for */
		HoldQueue   q;
		bool        stuck;       /* the reader was found stuck before */
		int64_t     marked_ago;  /* ms since the reader's progress was marked */
		uint32_t    seen;        /* what it had taken then */
		bool        hold;
	};
	const Row rows[] = {
		{"a full queue of a reader that rings", WAIT_MS, true, 0, 0, true, true, queue(10), false, 10000, 0, true},
		{"room for one more batch", WAIT_MS, true, 0, 0, true, true, queue(32), false, 10000, 0, false},
		{"room for one frame fewer than a batch", WAIT_MS, true, 0, 0, true, true, queue(31), false, 10000, 0, true},
		{"-w 0 holds nobody", 0, true, 0, 0, true, true, queue(0), false, 10000, 0, false},
		{"a sender without a queue of its own", WAIT_MS, false, 0, 0, true, true, queue(0), false, 10000, 0, false},
		{"a reader that does not ring for room", WAIT_MS, true, 0, 0, true, true, queue(0, 0, false), false, 10000, 0, false},
		{"a reader of a kind without a queue", WAIT_MS, true, 0, 0, true, false, queue(0), false, 10000, 0, false},
		{"a sender that waits already", WAIT_MS, true, 5, 0, true, true, queue(0), false, 10000, 0, false},
		{"a reader that is itself held", WAIT_MS, true, 0, 7, true, true, queue(0), false, 10000, 0, false},
		{"a reader that failed", WAIT_MS, true, 0, 0, false, true, queue(0), false, 10000, 0, false},
		{"a queue that is garbage", WAIT_MS, true, 0, 0, true, true, queue(-1), false, 10000, 0, false},
		{"a stuck reader that took too few since", WAIT_MS, true, 0, 0, true, true, queue(0, 100), true, 10, 0, false},
		{"a stuck reader that took a sixteenth since", WAIT_MS, true, 0, 0, true, true, queue(0, 128), true, 10000, 0, true},
		{"a reader that took too few while waited for", WAIT_MS, true, 0, 0, true, true, queue(0, 127), false, WAIT_MS, 0, false},
		{"a reader that took enough while waited for", WAIT_MS, true, 0, 0, true, true, queue(0, 128), false, WAIT_MS, 0, true},
		{"a reader not waited for in a while is measured afresh", WAIT_MS, true, 0, 0, true, true, queue(0, 5), false, WAIT_MS + 1, 0, true},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		holdback_set_wait(row.wait_ms);
		HoldState src = {}, dst = {};
		src.held_for = row.src_held;
		dst.held_for = row.dst_held;
		dst.stuck = row.stuck;
		dst.drain_ms = NOW - row.marked_ago;
		dst.drain_seen = row.seen;
		bool held = holdback_start(src, row.can_wait, D, dst, row.dst_takes,
					   row.has_queue ? &row.q : nullptr, NOW);
		EXPECT_EQ(held, row.hold);
		EXPECT_EQ(src.held_for, row.hold ? D : row.src_held);
		if (row.hold) {
			EXPECT_FALSE(dst.stuck);
		}
	}
}

/* Whether a sender that waits goes on waiting for its reader. */
TEST_F(HoldbackTest, WaitEndsWhenHalfIsFreeTheReaderGoesOrStopsReading)
{
	struct Row {
		const char *name;
		bool        has_queue;
		HoldQueue   q;
		int64_t     marked_ago;
		bool        keep;
		bool        stuck;
	};
	const Row rows[] = {
		{"still full, and reading", true, queue(100, 200), WAIT_MS, true, false},
		{"still full, marked recently", true, queue(100, 0), 10, true, false},
		{"half of it free", true, queue(SLOTS / 2, 200), 10, false, false},
		{"one frame short of half", true, queue(SLOTS / 2 - 1, 200), 10, true, false},
		{"the reader has gone", false, queue(0), 10, false, false},
		{"the queue is garbage", true, queue(-1, 200), 10, false, false},
		{"no progress for the whole wait", true, queue(100, 127), WAIT_MS, false, true},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		HoldState dst = {};
		dst.drain_ms = NOW - row.marked_ago;
		EXPECT_EQ(holdback_keep(D, dst, row.has_queue ? &row.q : nullptr, NOW), row.keep);
		EXPECT_EQ(dst.stuck, row.stuck);
	}
}

/* A sender feeding several ports is not held, for a second after it last did. */
TEST_F(HoldbackTest, SenderThatFansOutIsNotHeld)
{
	struct Batch {
		std::vector<int> dest;
		int64_t          at_ms;
	};
	struct Row {
		const char        *name;
		std::vector<Batch> batches;
		bool               may_hold; /* after the last batch */
	};
	const Row rows[] = {
		{"always the same port", {{{2}, 0}, {{2}, 10}}, true},
		{"two ports in one batch", {{{2, 3}, 0}}, false},
		{"another port than before", {{{2}, 0}, {{3}, 10}}, false},
		{"a second after the last change", {{{2}, 0}, {{3}, 10}, {{3}, 1010}}, true},
		{"within a second of the last change", {{{2}, 0}, {{3}, 10}, {{3}, 1009}}, false},
		{"flooded frames only", {{{}, 0}}, false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		HoldState src = {};
		bool may = false;
		for (const Batch &b : row.batches)
			may = holdback_note_sends(src, b.dest.data(), (int)b.dest.size(), NOW + b.at_ms);
		EXPECT_EQ(may, row.may_hold);
	}
}

/* A reader that stops costs its sender one wait of -w, after which nobody
 * waits for it until it has taken a sixteenth of its queue; the time waited
 * is counted once, whether the wait still goes on or has ended. */
TEST_F(HoldbackTest, StoppedReaderCostsOneWaitAndTheTimeIsCounted)
{
	HoldState src = {}, dst = {};
	HoldQueue q = queue(0, 0);
	uint64_t held_ms = 0;

	ASSERT_TRUE(holdback_start(src, true, D, dst, true, &q, NOW));
	EXPECT_TRUE(holdback_keep(D, dst, &q, NOW + 10));
	EXPECT_EQ(holdback_held_ms(src, held_ms, NOW + 10), 10u);
	EXPECT_FALSE(holdback_keep(D, dst, &q, NOW + WAIT_MS));
	holdback_release(src, &held_ms, NOW + WAIT_MS);
	EXPECT_EQ(held_ms, (uint64_t)WAIT_MS);
	EXPECT_EQ(src.held_for, 0);
	EXPECT_EQ(holdback_held_ms(src, held_ms, NOW + 1000), (uint64_t)WAIT_MS);

	EXPECT_FALSE(holdback_start(src, true, D, dst, true, &q, NOW + 2 * WAIT_MS))
		<< "a stuck reader is not waited for";
	q.taken = SLOTS / 16;
	EXPECT_TRUE(holdback_start(src, true, D, dst, true, &q, NOW + 3 * WAIT_MS))
		<< "once it took a sixteenth of its queue, it is waited for again";
}

/*
 * The colluders' case: a reader that takes just enough not to count as
 * stuck (a sixteenth of its queue every -w) while others keep its queue
 * full, so that a sender is held again the moment it is let go. Over ten
 * seconds, stepped a millisecond at a time, the sender waits no more than
 * HOLD_BUDGET_MS in one go and twice that in any one second.
 */
TEST_F(HoldbackTest, SenderWaitsAtMostItsBudgetWhateverTheReaderDoes)
{
	HoldState src = {}, dst = {};
	uint64_t held_ms = 0;
	uint32_t taken = 0;
	std::vector<bool> held; /* one per millisecond */
	int64_t longest = 0, since = 0;

	for (int64_t t = NOW; t < NOW + 10000; t++) {
		if ((t - NOW) % WAIT_MS == 0)
			taken += SLOTS / 16 + 2;
		HoldQueue q = queue(0, taken);
		if (src.held_for == 0 && holdback_start(src, true, D, dst, true, &q, t))
			since = t;
		if (src.held_for != 0 &&
		    !(holdback_in_budget(src, t) && holdback_keep(D, dst, &q, t))) {
			holdback_release(src, &held_ms, t);
			longest = std::max(longest, t - since);
		}
		held.push_back(src.held_for != 0);
	}
	int64_t window = 0, most = 0;
	for (size_t i = 0; i < held.size(); i++) {
		window += held[i];
		if (i >= 1000)
			window -= held[i - 1000];
		most = std::max(most, window);
	}
	EXPECT_LE(longest, HOLD_BUDGET_MS + 1);
	EXPECT_LE(most, 2 * HOLD_BUDGET_MS + 1) << "held in the worst second";
	EXPECT_GE(most, HOLD_BUDGET_MS) << "the sender is still held as far as it may be";
	EXPECT_LE(held_ms, (uint64_t)(HOLD_BUDGET_MS + 10 * HOLD_BUDGET_MS + 10));
}

} // namespace

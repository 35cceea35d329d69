/*
 * loop_test.cpp: the poll loop with sources of its own: a signal that the
 * wait lets through is taken in a pass whose wait finds work ready, not
 * only in one that would sleep; and a pass keeps to its time budget.
 */
#include "loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t caught;
int ready_fd = -1; /* the read end of a pipe that always holds a byte */
int handled;

void on_signal(int sig)
{
	caught = sig;
}

void handle(const struct pollfd &, const LoopRef &)
{
	handled++;
}

int fill_ready(struct pollfd *pfd, LoopRef *ref)
{
	if (ready_fd < 0)
		return 0;
	pfd[0] = {ready_fd, POLLIN, 0};
	ref[0] = {handle, 0, 0};
	return 1;
}

} // namespace

TEST(LoopTest, SignalIsTakenWhileWorkIsAlwaysReady)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "x", 1), 1);
	ready_fd = p[0];
	loop_add(fill_ready, nullptr, 1);

	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigaction(SIGUSR1, &sa, nullptr);
	sigset_t block, wait_mask;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigprocmask(SIG_BLOCK, &block, &wait_mask);
	sigdelset(&wait_mask, SIGUSR1);

	int next = -1;
	EXPECT_EQ(loop_pass(-1, &wait_mask, &next), 1);
	EXPECT_EQ(caught, 0);
	raise(SIGUSR1); /* blocked: pending until a wait lets it through */
	EXPECT_EQ(loop_pass(-1, &wait_mask, &next), 1) << "the ready entry is still served";
	EXPECT_EQ(handled, 2);
	EXPECT_EQ(caught, SIGUSR1) << "the signal waited for a pass with nothing ready";

	sigprocmask(SIG_UNBLOCK, &block, nullptr);
	ready_fd = -1;
	close(p[0]);
	close(p[1]);
}

namespace {

/* Three entries on one always-ready pipe, each of which takes 6 ms. */
int slow_fd = -1;
std::vector<int> served;

void handle_slowly(const struct pollfd &, const LoopRef &ref)
{
	served.push_back(ref.index);
	std::this_thread::sleep_for(std::chrono::milliseconds(6));
}

int fill_slow(struct pollfd *pfd, LoopRef *ref)
{
	if (slow_fd < 0)
		return 0;
	for (int i = 0; i < 3; i++) {
		pfd[i] = {slow_fd, POLLIN, 0};
		ref[i] = {handle_slowly, i, 0};
	}
	return 3;
}

} // namespace

/* A pass stops serving once it has spent its 10 ms; the next one begins
 * where it stopped, so the entries are served in turn. */
TEST(LoopTest, PassStopsAtItsBudgetAndTheNextGoesOn)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "x", 1), 1);
	slow_fd = p[0];
	loop_add(fill_slow, nullptr, 3);

	/* Two entries take 12 ms, beyond the budget, so no pass serves all
	 * three; a loaded machine may make one entry take the whole budget. */
	int next = -1;
	std::vector<int> all;
	for (int pass = 0; pass < 4; pass++) {
		served.clear();
		loop_pass(-1, nullptr, &next);
		EXPECT_GE(served.size(), 1u);
		EXPECT_LE(served.size(), 2u);
		all.insert(all.end(), served.begin(), served.end());
	}
	for (size_t i = 0; i < all.size(); i++)
		EXPECT_EQ(all[i], (int)(i % 3)) << "entries are served in turn across passes";
	slow_fd = -1;
	close(p[0]);
	close(p[1]);
}

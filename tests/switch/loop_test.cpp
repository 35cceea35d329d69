/*
 * loop_test.cpp: the poll loop with sources of its own: a signal that the
 * wait lets through is taken in a pass whose wait finds work ready, not
 * only in one that would sleep.
 */
#include "loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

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
	close(p[0]);
	close(p[1]);
}

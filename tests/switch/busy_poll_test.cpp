/*
 * busy_poll_test.cpp: the poll loop's busy polling, with a pipe as its one
 * source: which passes sleep, and when the sources are told to keep quiet
 * and to notify again. A pass that sleeps is told from one that does not
 * by a long timeout: the first takes all of it, the second returns at once,
 * and the margins between the two hold on a loaded machine. Then what the
 * ports' kinds hear of it, through their notify_suppress.
 */
#include "fwd.h"
#include "loop.h"
#include "port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

int pipe_fd[2] = {-1, -1};
int quiet_on, quiet_off;
bool quiet_answer; /* what the sources say when told to notify again */

void drain(const struct pollfd &pfd, const LoopRef &)
{
	char b;

	if (read(pfd.fd, &b, 1) != 1)
		ADD_FAILURE() << "the pipe reported a byte it did not have";
}

int fill_pipe(struct pollfd *pfd, LoopRef *ref)
{
	pfd[0] = {pipe_fd[0], POLLIN, 0};
	ref[0] = {drain, 0, 0};
	return 1;
}

bool quiet(bool on)
{
	(on ? quiet_on : quiet_off)++;
	return on ? false : quiet_answer;
}

/* One pass with timeout_ms; returns how long it took, in milliseconds. */
int64_t timed_pass(int timeout_ms)
{
	int next;
	auto t0 = std::chrono::steady_clock::now();

	loop_pass(timeout_ms, nullptr, &next);
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
		.count();
}

struct BusyCase {
	const char *name;
	int window_us;     /* --busy-poll */
	int pause_ms;      /* between the pass that found work and the one timed */
	bool answer;       /* the sources have work when told to notify again */
	bool sleeps;       /* the timed pass waits out its timeout */
	int on, off;       /* the calls of quiet by the end */
};

/* Long enough that a pass that sleeps cannot be taken for one that did
 * not, however loaded the machine. */
constexpr int TIMEOUT_MS = 1500;
constexpr int LONG_WINDOW_US = 60 * 1000 * 1000;

/* The loop keeps its sources for good, so the pipe is made and added once
 * for all tests; each test starts with busy polling set anew. */
class BusyPollTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(pipe(pipe_fd), 0);
		fcntl(pipe_fd[0], F_SETFL, O_NONBLOCK);
		loop_add(fill_pipe, nullptr, 1);
	}

	void TearDown() override { loop_busy_poll(0, nullptr); }

	/* Busy polling for window_us; a byte in the pipe and a pass that
	 * takes it, which is the work that opens the window. */
	static void work(int window_us, bool answer)
	{
		loop_busy_poll(window_us, quiet);
		quiet_on = quiet_off = 0;
		quiet_answer = answer;
		ASSERT_EQ(write(pipe_fd[1], "x", 1), 1);
		int next;
		ASSERT_EQ(loop_pass(TIMEOUT_MS, nullptr, &next), 1);
	}
};

} // namespace

TEST_F(BusyPollTest, PassesAfterWorkSleepOnlyOnceTheWindowHasPassed)
{
	const BusyCase rows[] = {
		{"off: the pass after work sleeps", 0, 0, false, true, 0, 0},
		{"within the window the pass does not sleep", LONG_WINDOW_US, 0, false, false, 1, 0},
		{"after the window the sources notify again and the pass sleeps", 1000, 50, false, true, 1, 1},
		{"work the quiet sources hold is served before sleeping", 1000, 50, true, false, 1, 1},
	};
	for (const BusyCase &row : rows) {
		SCOPED_TRACE(row.name);
		work(row.window_us, row.answer);
		std::this_thread::sleep_for(std::chrono::milliseconds(row.pause_ms));
		int64_t took = timed_pass(TIMEOUT_MS);
		if (row.sleeps)
			EXPECT_GE(took, TIMEOUT_MS - 10);
		else
			EXPECT_LT(took, TIMEOUT_MS / 2);
		EXPECT_EQ(quiet_on, row.on);
		EXPECT_EQ(quiet_off, row.off);
	}
}

/* Work within the window starts it anew and does not tell the sources a
 * second time; the window ends a while after the last work, not the first. */
TEST_F(BusyPollTest, WorkWithinTheWindowStartsItAnew)
{
	work(1000 * 1000, false);
	for (int i = 0; i < 4; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		ASSERT_EQ(write(pipe_fd[1], "x", 1), 1);
		int next;
		ASSERT_EQ(loop_pass(0, nullptr, &next), 1);
	}
	EXPECT_EQ(quiet_on, 1) << "the sources are told once";
	EXPECT_EQ(quiet_off, 0) << "work within 1 s of the last kept the window open";
	EXPECT_LT(timed_pass(TIMEOUT_MS), TIMEOUT_MS / 2);
}

namespace {

/* A kind whose peer notifies the switch, which counts what it is told;
 * its answer on being told to notify again is fake_pending. */
int told_quiet, told_notify;
bool fake_pending;

bool fake_suppress(Port &, bool suppress)
{
	(suppress ? told_quiet : told_notify)++;
	return !suppress && fake_pending;
}

int fake_poll(const Port &pt, struct pollfd *pfd, int *sub)
{
	pfd[0] = {pt.data, POLLIN, 0};
	sub[0] = PORT_SUB_DATA;
	return 1;
}

void fake_receive(FwdBatch &, int, const struct pollfd &, int) {}
void fake_send(int, const struct iovec *, int) {}

/* A fake kind with the given hook: the same descriptor watched, nothing
 * read or sent. */
constexpr PortOps fake_ops(const char *kind, bool (*suppress)(Port &, bool))
{
	return {
		.kind = kind,
		.poll = fake_poll,
		.receive = fake_receive,
		.send = fake_send,
		.queue = nullptr,
		.queue_arm = nullptr,
		.sender_waits = false,
		.tidy = nullptr,
		.detach = nullptr,
		.notify_suppress = suppress,
	};
}

const PortOps NOTIFYING_OPS = fake_ops("notifying", fake_suppress);
/* A kind with nothing to stop, as every kind but vhost-user is. */
const PortOps SILENT_OPS = fake_ops("silent", nullptr);

} // namespace

/* Held ports of a kind with notifications are told; free ports, failed
 * ones and kinds without the operation are not; a port with frames that
 * came in while quiet keeps the switch from sleeping. */
TEST(BusyPollPortsTest, KindsHearWhenPollingStartsAndBeforeTheSwitchSleeps)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	port_init(5);
	ASSERT_EQ(port_take(1, &NOTIFYING_OPS, -1, fds[0], 0, "told"), 1);
	ASSERT_EQ(port_take(2, &SILENT_OPS, -1, fds[0], 0, "silent"), 2);
	ASSERT_EQ(port_take(3, &NOTIFYING_OPS, -1, fds[0], 0, "failed"), 3);
	ASSERT_EQ(port_take(5, &NOTIFYING_OPS, -1, fds[0], 0, "told too"), 5);
	port_fail(3);

	EXPECT_FALSE(fwd_busy_quiet(true));
	EXPECT_EQ(told_quiet, 2);
	EXPECT_EQ(told_notify, 0);
	EXPECT_FALSE(fwd_busy_quiet(false)) << "nothing came in";
	EXPECT_EQ(told_notify, 2);
	fake_pending = true;
	EXPECT_TRUE(fwd_busy_quiet(false)) << "frames came in while the peers were quiet";
	EXPECT_EQ(told_quiet, 2);
	EXPECT_EQ(told_notify, 4);
	close(fds[0]);
	close(fds[1]);
}

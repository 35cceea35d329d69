/*
 * loop.cpp: poll entries are made afresh on every pass from the sources'
 * own tables, so no source has to tell the loop when a descriptor comes or
 * goes; the arrays are sized once, from the sources' maxima.
 */
#include "loop.h"

#include "clock.h"
#include "log.h"
#include "sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

namespace {

constexpr int LOOP_SOURCES_MAX = 8;
/* How long one pass may spend on the entries its wait reported. What is
 * left is served first in the next pass, so that no source, however busy,
 * can keep the others or the signals waiting for longer. */
constexpr int64_t LOOP_PASS_BUDGET_MS = 10;

struct LoopSource {
	LoopFill fill;
	LoopTidy tidy;
};

LoopSource sources[LOOP_SOURCES_MAX];
int source_n;
struct pollfd *loop_pfd;
LoopRef *loop_ref;
int loop_max;
int loop_first; /* where the next dispatch begins: what the last one left */

/* Busy polling (loop_busy_poll): the length of the window, when the
 * current one ends, and whether the loop is polling, its sources told. */
int64_t busy_ns;
int64_t busy_until_ns;
bool busy_on;
LoopQuiet busy_quiet;

int64_t loop_now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/*
 * The wait of the next pass: none while the window lasts. The CPU is
 * offered to whatever else waits for it first: the peer the last frame
 * has just woken often waits for this very CPU, and would otherwise get
 * it only when the window ends. Once the window has ended, the sources
 * are told to notify again before the loop sleeps, and work that came in
 * meanwhile gets one more pass instead of the sleep.
 */
int loop_busy_wait(int timeout_ms)
{
	if (!busy_on)
		return timeout_ms;
	if (loop_now_ns() < busy_until_ns) {
		sched_yield();
		return 0;
	}
	busy_on = false;
	if (busy_quiet != nullptr && busy_quiet(false))
		return 0;
	return timeout_ms;
}

/* A pass that found work opens the window, or starts it anew. */
void loop_busy_worked(void)
{
	if (busy_ns == 0)
		return;
	busy_until_ns = loop_now_ns() + busy_ns;
	if (!busy_on) {
		busy_on = true;
		if (busy_quiet != nullptr)
			busy_quiet(true);
	}
}

int loop_fill(void)
{
	int n = 0;

	for (int s = 0; s < source_n; s++)
		n += sources[s].fill(loop_pfd + n, loop_ref + n);
	return n;
}

/* The entries are made afresh on every pass in the same order, so an index
 * names the same descriptor from one pass to the next unless a source's
 * table changed; then the next pass only begins elsewhere. */
void loop_dispatch(int n)
{
	int64_t start_ms = clock_now_ms();
	int first = loop_first < n ? loop_first : 0;

	loop_first = 0;
	for (int k = 0; k < n; k++) {
		int i = (first + k) % n;
		if (loop_pfd[i].revents == 0)
			continue;
		loop_ref[i].handle(loop_pfd[i], loop_ref[i]);
		if (k + 1 < n && clock_now_ms() - start_ms >= LOOP_PASS_BUDGET_MS) {
			loop_first = (i + 1) % n;
			return;
		}
	}
}

int loop_tidy(void)
{
	int64_t now_ms = clock_now_ms();
	int next = -1;

	for (int s = 0; s < source_n; s++) {
		if (sources[s].tidy == nullptr)
			continue;
		int t = sources[s].tidy(now_ms);
		if (t >= 0 && (next < 0 || t < next))
			next = t;
	}
	return next;
}

/* A wait that finds entries ready returns at once and leaves pending the
 * signals its mask lets through: the system looks for them only when it
 * would sleep. Under load every wait finds something, so a stop would wait
 * for as long as the load lasts. So after such a wait the signals are
 * looked for, and one that is pending is taken by a wait on nothing. */
void loop_take_signals(const sigset_t *mask)
{
	sigset_t pending;

	if (mask == nullptr || sigpending(&pending) < 0)
		return;
	for (int sig = 1; sig < NSIG; sig++) {
		if (sigismember(&pending, sig) == 1 && sigismember(mask, sig) == 0) {
			sys_wait(nullptr, 0, 0, mask);
			return;
		}
	}
}

} // namespace

void loop_add(LoopFill fill, LoopTidy tidy, int max)
{
	if (source_n == LOOP_SOURCES_MAX) {
		log_line(LOG_ERR, "too many poll sources");
		exit(1);
	}
	sources[source_n++] = {fill, tidy};
	loop_max += max;
	loop_pfd = static_cast<struct pollfd *>(realloc(loop_pfd, sizeof(*loop_pfd) * (size_t)loop_max));
	loop_ref = static_cast<LoopRef *>(realloc(loop_ref, sizeof(*loop_ref) * (size_t)loop_max));
	if (loop_pfd == nullptr || loop_ref == nullptr) {
		log_line(LOG_ERR, "realloc(): %s", strerror(errno));
		exit(1);
	}
}

int loop_pass(int timeout_ms, const sigset_t *mask, int *next_ms)
{
	int n = loop_fill();
	int r = sys_wait(loop_pfd, (nfds_t)n, loop_busy_wait(timeout_ms), mask);

	if (r < 0 && errno != EINTR) {
		log_line(LOG_ERR, "ppoll(): %s", strerror(errno));
		exit(1);
	}
	/* After a signal the returned events hold nothing worth acting on. */
	if (r > 0) {
		loop_dispatch(n);
		loop_take_signals(mask);
	}
	*next_ms = loop_tidy();
	if (r > 0 || *next_ms == 0)
		loop_busy_worked();
	return r > 0 ? r : 0;
}

void loop_busy_poll(int usec, LoopQuiet quiet)
{
	busy_ns = (int64_t)usec * 1000;
	busy_quiet = quiet;
	busy_on = false;
}

int loop_entries(void)
{
	return loop_fill();
}

// The machine's floor for a round trip between two processes: one byte
// over a socket pair and back, each side asleep in poll until the other
// writes, as two hops of the switch are. Prints the median and the 99th
// percentile in microseconds and the wakeups (context switches) per round
// trip:  bench_pingpong [ROUND_TRIPS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits in poll, as an idle switch does, before every read.
bool pass(int fd, char *c)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, -1) == 1 && read(fd, c, 1) == 1;
}

long switches(int who)
{
	rusage ru;
	getrusage(who, &ru);
	return ru.ru_nvcsw + ru.ru_nivcsw;
}

} // namespace

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 20000;
	int sv[2];
	if (n < 1 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
		return 1;
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(sv[0]);
		while (pass(sv[1], &c))
			if (write(sv[1], &c, 1) != 1)
				break;
		_exit(0);
	}
	close(sv[1]);
	std::vector<double> us(static_cast<size_t>(n), 0.0);
	long before = switches(RUSAGE_SELF);
	for (int i = 0; i < n; i++) {
		char c = 'x';
		int64_t t0 = now_ns();
		if (write(sv[0], &c, 1) != 1 || !pass(sv[0], &c))
			return 1;
		us[size_t(i)] = double(now_ns() - t0) / 1000.0;
	}
	long mine = switches(RUSAGE_SELF) - before;
	close(sv[0]);
	waitpid(pid, nullptr, 0);
	long child = switches(RUSAGE_CHILDREN);
	std::sort(us.begin(), us.end());
	printf("p50_us %.1f\np99_us %.1f\nwakeups_per_rt %.2f\n", us[size_t(n) / 2],
	       us[size_t(n) * 99 / 100], double(mine + child) / n);
	return 0;
}

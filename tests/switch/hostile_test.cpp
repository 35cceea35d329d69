/*
 * hostile_test.cpp: krix_switch against neighbours that mean it harm: a
 * plug that aims its source addresses at another's entry or fills the
 * learning table, a load that never lets the switch's wait sleep, a limit
 * of open files too low for the ports asked for or reached while running,
 * and a flood of connections on the control socket. Each test runs its own
 * switch; CPU time and delays are measured with margins that hold on a
 * shared, loaded machine.
 */
#include "krix_wire.h"
#include "switch_fixture.h"
#include "switch_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Mac = std::array<uint8_t, 6>;

constexpr Mac BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
/* The EtherType of the frames whose delivery a test counts; everything
 * else a plug reads is traffic around them. */
constexpr uint16_t PROBE = 0x88b6;

Frame frame_of(const Mac &dst, const Mac &src, uint16_t type = 0x88b5, uint32_t seq = 0)
{
	Frame f(60, 0);
	std::copy(dst.begin(), dst.end(), f.begin());
	std::copy(src.begin(), src.end(), f.begin() + 6);
	f[12] = (uint8_t)(type >> 8);
	f[13] = (uint8_t)type;
	memcpy(f.data() + 14, &seq, sizeof(seq));
	return f;
}

void send_frame(KRIXCONN *c, const Frame &f)
{
	ASSERT_EQ(krix_send(c, f.data(), f.size(), 0), (ssize_t)f.size()) << strerror(errno);
}

/* Reads what waits on the plug without waiting; returns how many of those
 * frames were probes with sequence number seq (any, when seq is -1). */
int drain(KRIXCONN *c, long seq = -1)
{
	uint8_t buf[2048];
	int n = 0;

	for (;;) {
		ssize_t len = krix_recv(c, buf, sizeof(buf), MSG_DONTWAIT);
		if (len < 0)
			return n;
		uint32_t s;
		memcpy(&s, buf + 14, sizeof(s));
		if (len >= 18 && buf[12] == PROBE >> 8 && buf[13] == (PROBE & 0xff) &&
		    (seq < 0 || s == (uint32_t)seq))
			n++;
	}
}

/* Waits up to timeout_ms for probe seq to reach one of the plugs; returns
 * its index, or -1. The plugs are drained on the way. */
int probe_lands(const std::vector<KRIXCONN *> &where, uint32_t seq, int timeout_ms = 2000)
{
	auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
	while (Clock::now() < end) {
		std::vector<struct pollfd> pfd;
		for (KRIXCONN *c : where)
			pfd.push_back({krix_datafd(c), POLLIN, 0});
		poll(pfd.data(), pfd.size(), 10);
		for (size_t i = 0; i < where.size(); i++)
			if (drain(where[i], seq) > 0)
				return (int)i;
	}
	return -1;
}

/* The CPU time a process has used, in seconds. */
double cpu_seconds(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	/* Fields 14 and 15 (user and system time) follow the name in parentheses. */
	std::istringstream rest(stat.substr(stat.rfind(')') + 2));
	std::string field;
	unsigned long long utime = 0, stime = 0;
	for (int i = 3; i <= 15 && rest >> field; i++) {
		if (i == 14)
			utime = std::stoull(field);
		if (i == 15)
			stime = std::stoull(field);
	}
	return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

int open_descriptors(pid_t pid)
{
	std::string cmd = "ls /proc/" + std::to_string(pid) + "/fd | wc -l";
	FILE *p = popen(cmd.c_str(), "r");
	int n = -1;
	if (fscanf(p, "%d", &n) != 1)
		n = -1;
	pclose(p);
	return n;
}

int ctl_connect(const SwitchProc &sw, bool nonblock)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/ctl", sw.dir.c_str());
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
	if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/*
 * Addresses that share a bucket with target in a table that places an
 * address by multiplying its bytes, read as a little-endian number, by the
 * golden ratio and keeping the top 12 bits: as the switch did before it
 * keyed its hash, which let a plug push any address it liked out of the
 * table with a handful of frames.
 */
std::vector<Mac> aimed_at(const Mac &target, int count)
{
	auto bucket = [](const Mac &m) {
		uint64_t k = 0;
		for (int i = 0; i < 6; i++)
			k |= (uint64_t)m[i] << (8 * i);
		return (k * 0x9e3779b97f4a7c15ull) >> (64 - 12);
	};
	std::vector<Mac> out;
	for (uint32_t n = 1; (int)out.size() < count; n++) {
		Mac m = {0x02, 0xa7, (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
		if (bucket(m) == bucket(target))
			out.push_back(m);
	}
	return out;
}

/* Runs krix_switchctl to its end; returns its exit status and output. */
int switchctl_out(const SwitchProc &sw, const std::string &args, std::string *out)
{
	std::string cmd = harness_bin("krix_switchctl") + " -s " + sw.dir + " " + args + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	char buf[512];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		*out += buf;
	int status = pclose(p);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HostileTest : public SwitchFixture {};

constexpr Mac VICTIM = {0x02, 0x76, 0, 0, 0, 0x01};
constexpr Mac SENDER = {0x02, 0x76, 0, 0, 0, 0x03};

} // namespace

/*
 * Plug 1 pushes the victim's entry out of its bucket with addresses aimed
 * at it and claims the victim's address while the victim (plug 0) keeps
 * speaking; plug 2 sends probes to the victim. Every probe must reach the
 * victim. (Before the hash was keyed and active entries kept their place,
 * 585 of 586 went to the attacker.)
 */
TEST_F(HostileTest, AimedAddressesCannotStealAnActiveAddress)
{
	start(3);
	std::vector<Mac> aimed = aimed_at(VICTIM, 8);
	send_frame(plugs[0], frame_of(BROADCAST, VICTIM, PROBE, 1000));
	ASSERT_EQ(probe_lands({plugs[1]}, 1000), 0);
	send_frame(plugs[2], frame_of(BROADCAST, SENDER, PROBE, 1001));
	ASSERT_EQ(probe_lands({plugs[1]}, 1001), 0);
	const int ROUNDS = 200;
	int to_victim = 0, to_attacker = 0;
	for (int r = 0; r < ROUNDS; r++) {
		send_frame(plugs[0], frame_of(BROADCAST, VICTIM));
		for (const Mac &m : aimed)
			send_frame(plugs[1], frame_of(SENDER, m));
		send_frame(plugs[1], frame_of(SENDER, VICTIM));
		send_frame(plugs[2], frame_of(VICTIM, SENDER, PROBE, (uint32_t)r));
		int at = probe_lands({plugs[0], plugs[1]}, (uint32_t)r);
		to_victim += at == 0;
		to_attacker += at == 1;
		drain(plugs[2]);
	}
	RecordProperty("probes_stolen", to_attacker);
	printf("probes: %d of %d reached the victim, %d the attacker\n", to_victim, ROUNDS, to_attacker);
	EXPECT_EQ(to_attacker, 0);
	EXPECT_EQ(to_victim, ROUNDS);
}

/*
 * A plug that sends from thousands of addresses fills a small table. With
 * no limit per port, a newcomer finds no room and is flooded, while the
 * victim's active entry stays where it is; with the default limit (an
 * eighth of the table) the flooder holds only its share, and the newcomer
 * is learned.
 */
TEST_F(HostileTest, FloodOfAddressesNeitherStealsNorFillsTheTable)
{
	const struct {
		const char *name;
		std::vector<std::string> args;
		bool newcomer_learned;
	} rows[] = {
		{"no limit per port", {"--fdb-size", "64", "-L", "0"}, false},
		{"the default limit", {"--fdb-size", "64"}, true},
	};
	const Mac NEWCOMER = {0x02, 0x76, 0, 0, 0, 0x04};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		start(4, row.args);
		send_frame(plugs[0], frame_of(BROADCAST, VICTIM));
		send_frame(plugs[2], frame_of(BROADCAST, SENDER));
		for (int n = 0; n < 2000; n++) {
			Mac m = {0x02, 0xa8, 0, 0, (uint8_t)(n >> 8), (uint8_t)n};
			send_frame(plugs[1], frame_of(SENDER, m));
		}
		send_frame(plugs[1], frame_of(SENDER, VICTIM));
		/* A probe from the flooder itself follows its frames through its
		 * queue, so that the table is full when the newcomer speaks, and
		 * the newcomer's own frame is through before the probes below. */
		send_frame(plugs[1], frame_of(BROADCAST, SENDER, PROBE, 999));
		ASSERT_EQ(probe_lands({plugs[0]}, 999), 0);
		send_frame(plugs[3], frame_of(BROADCAST, NEWCOMER, PROBE, 998));
		ASSERT_EQ(probe_lands({plugs[0]}, 998), 0);
		drain(plugs[1]);
		drain(plugs[2]);
		send_frame(plugs[2], frame_of(VICTIM, SENDER, PROBE, 1));
		EXPECT_EQ(probe_lands({plugs[0], plugs[1]}, 1), 0) << "the victim's probe";
		send_frame(plugs[2], frame_of(NEWCOMER, SENDER, PROBE, 2));
		EXPECT_EQ(probe_lands({plugs[3]}, 2), 0) << "the newcomer's probe";
		/* The flooder sees the newcomer's probe only when it was flooded;
		 * the probe reached the newcomer, so a copy for the flooder, sent
		 * in the same pass, waits on its queue by now. */
		EXPECT_EQ(drain(plugs[1], 2) > 0, !row.newcomer_learned) << "flooded to the attacker";
		/* The flooder's addresses that found no room are counted on its port. */
		std::string out;
		ASSERT_EQ(switchctl_out(sw, "-j ports", &out), 0);
		size_t at = out.find("{\"port\": 2,");
		ASSERT_NE(at, std::string::npos) << out;
		at = out.find("\"learn_refused\": ", at);
		ASSERT_NE(at, std::string::npos) << out;
		EXPECT_GT(std::stoull(out.substr(at + 17)), 1000u) << out;
		TearDown();
		plugs.clear();
	}
}

/* Runs krix_switchctl to its end; returns its exit status. */
int switchctl(const SwitchProc &sw, const std::string &args)
{
	std::string cmd = harness_bin("krix_switchctl") + " -s " + sw.dir + " " + args + " >/dev/null 2>&1";
	return system(cmd.c_str());
}

/*
 * A port to one of the switch's own sockets is a loop with nothing in
 * between, which the switch would forward round as fast as it can: it is
 * refused, with an error that says why, under any name for the socket.
 * (Before, add-stream to the switch's own stream socket was taken, and
 * the switch then spun and ignored SIGTERM.)
 */
TEST_F(HostileTest, PortToItselfIsRefused)
{
	start(0);
	const std::string t = sw.tmp;
	ASSERT_EQ(symlink((sw.dir + "/stream").c_str(), (t + "/alias").c_str()), 0);
	ASSERT_EQ(switchctl(sw, "add-dgram " + t + "/d1"), 0);
	ASSERT_EQ(switchctl(sw, "add-dgram " + t + "/d4 " + t + "/d5"), 0);
	ASSERT_EQ(switchctl(sw, "add-vhost " + t + "/v1"), 0);
	const struct {
		const char *name;
		std::string args;
	} rows[] = {
		{"its own stream socket", "add-stream " + sw.dir + "/stream"},
		{"its stream socket under another name", "add-stream " + t + "/alias"},
		{"a datagram port sending to itself", "add-dgram " + t + "/d2 " + t + "/d2"},
		{"a datagram port sending to another", "add-dgram " + t + "/d3 " + t + "/d1"},
		{"a datagram port another sends to", "add-dgram " + t + "/d5"},
		{"a vhost-user client of its own stream socket", "add-vhost --client " + sw.dir + "/stream"},
		{"a vhost-user client of its own vhost-user port", "add-vhost --client " + t + "/v1"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		std::string out;
		EXPECT_EQ(switchctl_out(sw, row.args, &out), 1) << out;
		EXPECT_NE(out.find("a socket of this switch itself"), std::string::npos) << out;
	}
	std::string out;
	ASSERT_EQ(switchctl_out(sw, "-j show", &out), 0);
	EXPECT_NE(out.find("\"ports_used\": 3"), std::string::npos) << out;
}

/*
 * Two switches joined by three stream links make a loop in which every
 * broadcast multiplies until the links are full, and the switches' waits
 * rarely find nothing to do. A SIGTERM must still stop a switch at once,
 * as the switch takes pending signals in every pass. (Before, it took them
 * only when a wait found nothing ready; a switch looped through its own
 * socket, which never waits, ran on until killed.)
 */
TEST_F(HostileTest, SigtermStopsALoopedSwitch)
{
	SwitchProc other;
	ASSERT_TRUE(switch_start(&other));
	start(1);
	for (int link = 0; link < 3; link++)
		ASSERT_EQ(switchctl(sw, "add-stream " + other.dir + "/stream"), 0);
	send_frame(plugs[0], frame_of(BROADCAST, SENDER));
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));
	auto t0 = Clock::now();
	kill(sw.pid, SIGTERM);
	int status = -1;
	long long ms = 0;
	for (;;) {
		ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
		if (waitpid(sw.pid, &status, WNOHANG) == sw.pid) {
			sw.pid = -1;
			break;
		}
		if (ms > 5000)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	switch_cleanup(&other);
	printf("looped switch: SIGTERM took %lld ms%s\n", ms, sw.pid < 0 ? "" : " and did not stop it");
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM did not stop the switch";
	EXPECT_LT(ms, 2000);
	/* The loop carried the broadcast round many times. */
	std::ifstream in(sw.log);
	std::string line;
	unsigned long long most = 0;
	while (std::getline(in, line)) {
		size_t at = line.find(" rx_frames=");
		if (line.find("kind=stream") != std::string::npos && at != std::string::npos)
			most = std::max(most, std::stoull(line.substr(at + 11)));
	}
	EXPECT_GT(most, 1000u) << "the loop did not form";
}

/*
 * Every port must be takeable without running out of descriptors: the
 * switch raises its soft limit when the hard limit allows, and refuses to
 * start, saying why, when it does not.
 */
TEST_F(HostileTest, DescriptorLimitIsCheckedAtStart)
{
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 9000)
		GTEST_SKIP() << "the hard limit of open files, " << rl.rlim_max
			     << ", leaves no room to raise the soft one";

	/* Fits under 1024 as it is, and the soft limit is raised for 4096. */
	ASSERT_TRUE(switch_start(&sw, {"-n", "64"}, 1024));
	EXPECT_EQ(switch_log_count(sw, "open-file limit"), 0);
	switch_cleanup(&sw);
	ASSERT_TRUE(switch_start(&sw, {"-n", "4096"}, 1024));
	EXPECT_TRUE(switch_log_has(sw, "open-file limit raised from 1024"));
	switch_cleanup(&sw);

	/* A hard limit of 1024 cannot hold 4096 plugs: no switch. */
	harness_tmp(&sw);
	std::string cmd = "ulimit -Sn 1024 && ulimit -Hn 1024 && exec " + harness_bin("krix_switch") +
			  " -s " + sw.dir + " -n 4096 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[512];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		out += buf;
	int status = pclose(p);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
	EXPECT_NE(out.find("4096 ports need up to"), std::string::npos) << out;
	EXPECT_NE(out.find("the limit is 1024"), std::string::npos) << out;
}

/*
 * Out of descriptors at run time (the limit lowered under a running
 * switch, with connections waiting to be accepted), the switch stops
 * accepting for a while instead of retrying on every pass: little CPU and
 * one log line, and plugs attach again once descriptors are free. (Before:
 * a core's worth of CPU and tens of thousands of lines a second.)
 */
TEST_F(HostileTest, AcceptRestsWhileOutOfDescriptors)
{
	start(1);
	int used = open_descriptors(sw.pid);
	ASSERT_GT(used, 0);
	struct rlimit was, tight;
	ASSERT_EQ(prlimit(sw.pid, RLIMIT_NOFILE, nullptr, &was), 0);
	tight = {(rlim_t)used, was.rlim_max};
	ASSERT_EQ(prlimit(sw.pid, RLIMIT_NOFILE, &tight, nullptr), 0);
	std::vector<int> waiting;
	for (int i = 0; i < 8; i++) {
		int fd = ctl_connect(sw, true);
		if (fd >= 0)
			waiting.push_back(fd);
	}
	ASSERT_FALSE(waiting.empty());
	double cpu0 = cpu_seconds(sw.pid);
	auto t0 = Clock::now();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	double cpu = cpu_seconds(sw.pid) - cpu0;
	double wall = std::chrono::duration<double>(Clock::now() - t0).count();
	int lines = switch_log_count(sw, "accept");
	printf("out of descriptors: %.2f s of CPU in %.2f s, %d log lines about accept\n", cpu, wall,
	       lines);
	EXPECT_LT(cpu, 0.25 * wall) << "the switch spins on accept";
	EXPECT_LE(lines, 2);

	ASSERT_EQ(prlimit(sw.pid, RLIMIT_NOFILE, &was, nullptr), 0);
	KRIXCONN *late = plug_open(sw, 2);
	EXPECT_NE(late, nullptr) << strerror(errno);
	if (late != nullptr)
		plugs.push_back(late);
	for (int fd : waiting)
		close(fd);
}

/*
 * Two threads connect to the control socket and close again as fast as
 * they can while plugs attach one after another: every attach succeeds,
 * and the switch logs a bounded number of lines about the flood. (Before:
 * 15 to 35 % of attaches failed and every refused connection was a line.)
 */
TEST_F(HostileTest, AttachesSucceedUnderAConnectFlood)
{
	start(0);
	std::atomic<bool> stop{false};
	std::atomic<long> flood{0};
	auto flooder = [&] {
		while (!stop) {
			int fd = ctl_connect(sw, true);
			if (fd >= 0) {
				flood++;
				close(fd);
			}
		}
	};
	std::thread f1(flooder), f2(flooder);
	const int ATTACHES = 100;
	int failed = 0;
	auto t0 = Clock::now();
	for (int i = 0; i < ATTACHES; i++) {
		KRIXCONN *c = plug_open(sw);
		if (c == nullptr)
			failed++;
		else
			krix_close(c);
	}
	double secs = std::chrono::duration<double>(Clock::now() - t0).count();
	stop = true;
	f1.join();
	f2.join();
	int lines = switch_log_count(sw, "hello") + switch_log_count(sw, "accept()");
	printf("%d of %d attaches failed in %.1f s against %ld flood connections; %d log lines\n",
	       failed, ATTACHES, secs, flood.load(), lines);
	EXPECT_EQ(failed, 0);
	/* A burst and then one line a second for each of a few causes. */
	EXPECT_LE(lines, 20 + 4 * (int)secs);
}

namespace {

int mgmt_connect(const SwitchProc &sw)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/mgmt", sw.dir.c_str());
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

} // namespace

/*
 * Squatters hold every management slot with connections that never send
 * a request, and open a new one as soon as one is dropped. krix_switchctl
 * show must still answer. (Before, four squatters kept it out for good.)
 */
TEST_F(HostileTest, ShowAnswersWhileSilentClientsSquat)
{
	start(0);
	std::atomic<bool> stop{false};
	auto squatter = [&] {
		while (!stop) {
			int fd = mgmt_connect(sw);
			if (fd < 0)
				continue;
			struct pollfd pfd = {fd, POLLIN, 0};
			while (!stop && poll(&pfd, 1, 20) == 0)
				;
			close(fd);
		}
	};
	std::vector<std::thread> squatters;
	for (int i = 0; i < 8; i++)
		squatters.emplace_back(squatter);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	int answered = 0;
	const int TRIES = 10;
	std::string why;
	for (int i = 0; i < TRIES; i++) {
		std::string out;
		if (switchctl_out(sw, "show", &out) == 0)
			answered++;
		else
			why = out;
	}
	stop = true;
	for (std::thread &t : squatters)
		t.join();
	printf("show answered %d of %d times while 8 silent clients squatted\n", answered, TRIES);
	EXPECT_EQ(answered, TRIES) << why;
}

/*
 * A plug closes its control connection but goes on sending broadcasts as
 * fast as it can, through its ring or its socket. Meanwhile another plug
 * sends a probe every 2 ms to a third: no probe may wait for the closing
 * plug's frames to be drained. (Before, they were drained in one loop for
 * as long as the plug kept sending, and nothing else moved.)
 */
TEST_F(HostileTest, ClosingPlugDoesNotStallTheOthers)
{
	for (const char *mode : {"--no-shm", "-v"}) {
		SCOPED_TRACE(mode);
		start(3, {mode});
		const Mac ATTACKER = {0x02, 0x76, 0, 0, 0, 0x0a}, RECEIVER = {0x02, 0x76, 0, 0, 0, 0x0c};
		send_frame(plugs[2], frame_of(BROADCAST, RECEIVER, PROBE, 1000));
		ASSERT_EQ(probe_lands({plugs[1]}, 1000), 0);
		std::atomic<bool> stop{false};
		std::thread attacker([&] {
			Frame f = frame_of(BROADCAST, ATTACKER);
			f.resize(1500);
			/* Never waiting for room, it refills the ring the moment
			 * the switch takes from it. */
			while (!stop)
				if (krix_send(plugs[0], f.data(), f.size(), MSG_DONTWAIT) < 0 &&
				    errno != EAGAIN && errno != ENOBUFS)
					break;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		shutdown(krix_ctlfd(plugs[0]), SHUT_RDWR);
		/* The receiver notes when each probe arrives; the sender, when it
		 * left. The probe's number says which. */
		const int PROBES = 1000;
		std::vector<Clock::time_point> sent(PROBES), got(PROBES);
		std::vector<bool> arrived(PROBES, false);
		std::thread receiver([&] {
			uint8_t buf[2048];
			auto end = Clock::now() + std::chrono::seconds(8);
			while (Clock::now() < end) {
				struct pollfd pfd = {krix_datafd(plugs[2]), POLLIN, 0};
				if (poll(&pfd, 1, 50) <= 0)
					continue;
				ssize_t n;
				while ((n = krix_recv(plugs[2], buf, sizeof(buf), MSG_DONTWAIT)) >= 18) {
					uint32_t s;
					memcpy(&s, buf + 14, sizeof(s));
					if (buf[12] == PROBE >> 8 && buf[13] == (PROBE & 0xff) && s < PROBES) {
						got[s] = Clock::now();
						arrived[s] = true;
					}
				}
				if (arrived[PROBES - 1])
					break;
			}
		});
		for (int i = 0; i < PROBES; i++) {
			sent[i] = Clock::now();
			send_frame(plugs[1], frame_of(RECEIVER, SENDER, PROBE, (uint32_t)i));
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		receiver.join();
		stop = true;
		/* The attacker's sends fail once the switch frees its port. */
		attacker.join();
		double worst = 0;
		int lost = 0;
		for (int i = 0; i < PROBES; i++) {
			if (!arrived[i]) {
				lost++;
				continue;
			}
			worst = std::max(worst, std::chrono::duration<double, std::milli>(got[i] - sent[i]).count());
		}
		printf("%s: probes past a closing plug: %d lost, the slowest took %.1f ms\n", mode, lost,
		       worst);
		/* The closing plug's broadcasts may crowd the receiver's queue out;
		 * what matters is that the probes do not wait. */
		EXPECT_LT(lost, PROBES / 20);
		EXPECT_LT(worst, 250.0) << "the other ports waited for the closing plug's frames";
		TearDown();
		plugs.clear();
	}
}

/*
 * Colluders: a reader (plug 1) takes just over what keeps it from counting
 * as stuck, 130 frames every 45 ms, while a second plug (2) keeps the
 * reader's ring full and also sends to a third (3), so that it is never
 * held itself. An innocent sender (0) sends to the reader too, and every
 * 5 ms a broadcast probe that another plug (4) times. Its probes must not
 * wait for the reader: a sender waits at most 300 ms in any second, and is
 * let go at once when its ring holds a frame for anyone else. (Before,
 * the innocent sender was held for seconds at a time, and its frames for
 * everyone else with it.)
 */
TEST_F(HostileTest, CollusionCannotHoldASenderBack)
{
	start(5);
	const Mac READER = {0x02, 0x76, 0, 0, 0, 0x11}, OTHER = {0x02, 0x76, 0, 0, 0, 0x13};
	const Mac COLLUDER = {0x02, 0x76, 0, 0, 0, 0x12}, TIMER = {0x02, 0x76, 0, 0, 0, 0x14};
	send_frame(plugs[1], frame_of(BROADCAST, READER, PROBE, 2000));
	ASSERT_EQ(probe_lands({plugs[4]}, 2000), 0);
	send_frame(plugs[3], frame_of(BROADCAST, OTHER, PROBE, 2001));
	ASSERT_EQ(probe_lands({plugs[4]}, 2001), 0);
	send_frame(plugs[4], frame_of(BROADCAST, TIMER, PROBE, 2002));
	ASSERT_EQ(probe_lands({plugs[0]}, 2002), 0);
	drain(plugs[1]);
	drain(plugs[2]);
	drain(plugs[3]);

	std::atomic<bool> stop{false};
	auto end = Clock::now() + std::chrono::seconds(3);
	std::thread reader([&] {
		uint8_t buf[2048];
		while (!stop) {
			for (int i = 0; i < 130; i++)
				if (krix_recv(plugs[1], buf, sizeof(buf), MSG_DONTWAIT) < 0)
					break;
			std::this_thread::sleep_for(std::chrono::milliseconds(45));
		}
	});
	std::thread colluder([&] {
		Frame to_reader = frame_of(READER, COLLUDER), to_other = frame_of(OTHER, COLLUDER);
		for (uint64_t n = 0; !stop; n++) {
			const Frame &f = n % 2 ? to_other : to_reader;
			krix_send(plugs[2], f.data(), f.size(), MSG_DONTWAIT);
		}
	});
	std::thread other([&] {
		while (!stop)
			if (drain(plugs[3]) == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
	});
	/* The timer reads the probes; a probe carries when it was first tried. */
	std::vector<double> waits;
	std::thread timer([&] {
		uint8_t buf[2048];
		while (!stop) {
			struct pollfd pfd = {krix_datafd(plugs[4]), POLLIN, 0};
			if (poll(&pfd, 1, 20) <= 0)
				continue;
			while (krix_recv(plugs[4], buf, sizeof(buf), MSG_DONTWAIT) >= 30) {
				if (buf[12] != PROBE >> 8 || buf[13] != (PROBE & 0xff))
					continue;
				int64_t t;
				memcpy(&t, buf + 18, sizeof(t));
				waits.push_back((double)(Clock::now().time_since_epoch().count() - t) / 1e6);
			}
		}
	});
	Frame to_reader = frame_of(READER, SENDER);
	auto next_probe = Clock::now();
	int probes = 0;
	while (Clock::now() < end) {
		if (Clock::now() >= next_probe) {
			Frame p = frame_of(BROADCAST, SENDER, PROBE, (uint32_t)probes++);
			int64_t t = Clock::now().time_since_epoch().count();
			memcpy(p.data() + 18, &t, sizeof(t));
			while (krix_send(plugs[0], p.data(), p.size(), MSG_DONTWAIT) < 0 && Clock::now() < end)
				;
			next_probe += std::chrono::milliseconds(5);
		}
		krix_send(plugs[0], to_reader.data(), to_reader.size(), MSG_DONTWAIT);
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	stop = true;
	for (std::thread *t : {&reader, &colluder, &other, &timer})
		t->join();
	double worst = 0;
	for (double w : waits)
		worst = std::max(worst, w);
	std::string out;
	switchctl_out(sw, "-j ports", &out);
	size_t at = out.find("\"held_ms\": ");
	long long held = at == std::string::npos ? -1 : std::stoll(out.substr(at + 11));
	printf("collusion: %zu of %d probes timed, the slowest waited %.1f ms; the sender was held %lld ms in 3.5 s\n",
	       waits.size(), probes, worst, held);
	EXPECT_GE((int)waits.size(), probes * 9 / 10);
	EXPECT_LT(worst, 400.0) << "the innocent sender's frames waited for the slow reader";
	EXPECT_LE(held, 4 * 300) << "held beyond 300 ms a second";
}

/* The limit per port can be changed while the switch runs, and show says
 * what it is; a port at it learns no new address, which its count shows. */
TEST_F(HostileTest, MaxLearnedIsSetWhileRunning)
{
	start(2);
	std::string out;
	ASSERT_EQ(switchctl_out(sw, "-j show", &out), 0);
	EXPECT_NE(out.find("\"max_learned\": 2048"), std::string::npos) << out;
	const struct {
		const char *args;
		int status;
		const char *says;
	} rows[] = {
		{"max-learned x", 1, "max-learned: invalid count: x"},
		{"max-learned -1", 1, "max-learned: invalid count: -1"},
		{"max-learned 99999999", 1, "Invalid argument"},
		{"max-learned", 1, "a count is missing"},
		{"max-learned 1", 0, ""},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.args);
		out.clear();
		EXPECT_EQ(switchctl_out(sw, row.args, &out), row.status) << out;
		EXPECT_NE(out.find(row.says), std::string::npos) << out;
	}
	out.clear();
	ASSERT_EQ(switchctl_out(sw, "-j show", &out), 0);
	EXPECT_NE(out.find("\"max_learned\": 1}"), std::string::npos) << out;

	const Mac A = {0x02, 0x76, 0, 0, 0, 0x21}, B = {0x02, 0x76, 0, 0, 0, 0x22};
	send_frame(plugs[0], frame_of(BROADCAST, A, PROBE, 1));
	send_frame(plugs[0], frame_of(BROADCAST, B, PROBE, 2));
	ASSERT_EQ(probe_lands({plugs[1]}, 2), 0);
	out.clear();
	ASSERT_EQ(switchctl_out(sw, "-j fdb", &out), 0);
	EXPECT_NE(out.find("02:76:00:00:00:21"), std::string::npos) << out;
	EXPECT_EQ(out.find("02:76:00:00:00:22"), std::string::npos) << out;
	out.clear();
	ASSERT_EQ(switchctl_out(sw, "-j ports", &out), 0);
	EXPECT_NE(out.find("\"learn_refused\": 1"), std::string::npos) << out;
}

/*
 * A user other than root holds at most two of the four management slots:
 * when it opens four silent connections, its own idle ones give way to its
 * newer ones, and two are left open. Needs root, to be another user.
 */
TEST_F(HostileTest, OneUserHoldsAtMostHalfTheSlots)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to connect as another user";
	start(0, {"-m", "0777"});
	ASSERT_EQ(chmod(sw.tmp.c_str(), 0711), 0);
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	pid_t child = fork();
	if (child == 0) {
		/* As nobody: four connections, then how many the switch kept. */
		if (setgid(65534) != 0 || setuid(65534) != 0)
			_exit(2);
		std::vector<int> fds;
		for (int i = 0; i < 4; i++) {
			fds.push_back(mgmt_connect(sw));
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		char open = 0;
		for (int fd : fds) {
			struct pollfd pfd = {fd, POLLIN, 0};
			open += fd >= 0 && poll(&pfd, 1, 0) == 0;
		}
		if (write(pipefd[1], &open, 1) != 1)
			_exit(3);
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		_exit(0);
	}
	close(pipefd[1]);
	char open = -1;
	ASSERT_EQ(read(pipefd[0], &open, 1), 1);
	close(pipefd[0]);
	/* Root gets in while the other user's two are held. */
	std::string out;
	int st = switchctl_out(sw, "show", &out);
	int status = 0;
	waitpid(child, &status, 0);
	EXPECT_EQ(open, 2) << "connections of one user other than root left open";
	EXPECT_EQ(st, 0) << out;
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

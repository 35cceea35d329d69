// Start-up, the event loop and shutdown, on the whole program linked with
// the fake plug library. Each test runs in a network namespace of its own,
// made by unshare, with one veth pair and a default route, so the program's
// VXLAN socket never reaches the machine's own network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::vector<uint8_t> BROADCAST_FRAME = {
	0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x06, 'h', 'i',
};

std::string read_all(int fd)
{
	std::string s;
	char buf[4096];
	// pread leaves the offset alone, which the program shares.
	for (ssize_t n; (n = pread(fd, buf, sizeof(buf), off_t(s.size()))) > 0;)
		s.append(buf, size_t(n));
	return s;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

bool wait_for(const std::function<bool()> &cond, int ms = 5000)
{
	for (int waited = 0; waited < ms; waited += 10) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return cond();
}

// True while some socket of this namespace is a member of 239.1.1.1.
bool group_joined()
{
	std::ifstream igmp("/proc/net/igmp");
	std::string text((std::istreambuf_iterator<char>(igmp)), std::istreambuf_iterator<char>());
	return text.find("010101EF") != std::string::npos;
}

// The program under test, with the fake's channels and trace.
struct Program {
	pid_t pid = -1;
	int data = -1;   // the test's end of the data channel
	int ctl = -1;    // the test's end of the control channel
	int err = -1;    // what the program writes to standard error
	int trace = -1;  // the fake's trace of library calls

	void start(std::vector<std::string> args, const std::string &extra_env = "")
	{
		int data_pair[2], ctl_pair[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, data_pair), 0);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ctl_pair), 0);
		char err_name[] = "/tmp/krix_main_test_err.XXXXXX";
		char trace_name[] = "/tmp/krix_main_test_trace.XXXXXX";
		err = mkstemp(err_name);
		trace = mkstemp(trace_name);
		unlink(err_name);
		unlink(trace_name);
		fcntl(err, F_SETFL, O_APPEND);
		fcntl(trace, F_SETFL, O_APPEND);

		pid = fork();
		if (pid == 0) {
			dup2(err, 2);
			setenv("FAKE_KRIX_DATA_FD", std::to_string(data_pair[1]).c_str(), 1);
			setenv("FAKE_KRIX_CTL_FD", std::to_string(ctl_pair[1]).c_str(), 1);
			setenv("FAKE_KRIX_TRACE", std::to_string(trace).c_str(), 1);
			if (!extra_env.empty())
				putenv(const_cast<char *>(extra_env.c_str()));
			close(data_pair[0]);
			close(ctl_pair[0]);
			std::vector<char *> argv{const_cast<char *>("krix_vxlan")};
			for (auto &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			execv(KRIX_VXLAN_FAKE_BIN, argv.data());
			_exit(127);
		}
		close(data_pair[1]);
		close(ctl_pair[1]);
		data = data_pair[0];
		ctl = ctl_pair[0];
	}

	// Waits for the end of the program and returns its exit status.
	int wait_exit()
	{
		int status = 0;
		bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
		if (!ended) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		pid = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	// Stops the program and waits until it has stopped, so that whatever
	// arrives meanwhile is reported to it by one wait.
	void pause()
	{
		kill(pid, SIGSTOP);
		wait_for([&] {
			std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
			std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
			size_t paren = text.rfind(')');
			return paren != std::string::npos && text.compare(paren + 2, 1, "T") == 0;
		});
	}
	void resume() { kill(pid, SIGCONT); }

	std::vector<std::string> err_lines() { return lines_of(read_all(err)); }
	std::vector<std::string> trace_lines() { return lines_of(read_all(trace)); }

	~Program()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		for (int fd : {data, ctl, err, trace})
			if (fd >= 0)
				close(fd);
	}
};

const std::vector<std::string> QUIET_ARGS = {"-I", "42", "-A", "239.1.1.1", "-s", "/fake/switch"};
const std::vector<std::string> ARGS = {"-I", "42", "-A", "239.1.1.1", "-s", "/fake/switch", "-v"};
const std::vector<std::string> OPENED = {"krix_open_real /fake/switch krix_vxlan: 1 port=0 group=null mode=0700",
					 "krix_ctlfd conn", "krix_datafd conn"};
const std::string CLOSED_AFTER_LEAVING = "krix_close conn vxlan_fd=closed";

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct MainTest : testing::Test {
	void SetUp() override
	{
		ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
		ASSERT_EQ(system("ip link set lo up && "
				 "ip link add u0 type veth peer name u1 && "
				 "ip addr add 198.18.0.1/24 dev u0 && "
				 "ip link set u0 up && ip link set u1 up && "
				 "ip route add default dev u0"),
			  0);
	}

	// Sends a datagram to the program's socket, from another port of this
	// host.
	static void send_datagram(const std::vector<uint8_t> &payload)
	{
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(4879);
		to.sin_addr.s_addr = inet_addr("198.18.0.1");
		sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
		close(fd);
	}

	static std::vector<uint8_t> datagram(const std::vector<uint8_t> &frame)
	{
		// The header of VNI 42, then the frame.
		std::vector<uint8_t> d(8 + frame.size());
		d[0] = 0x08;
		d[6] = 42;
		std::copy(frame.begin(), frame.end(), d.begin() + 8);
		return d;
	}
};

TEST_F(MainTest, SwitchHangUpEndsWithStatusZeroAfterLeavingTheGroup)
{
	Program p;
	p.start(ARGS);
	ASSERT_TRUE(wait_for(group_joined));
	close(p.ctl);
	p.ctl = -1;
	EXPECT_EQ(p.wait_exit(), 0);
	EXPECT_THAT(p.err_lines(), ElementsAre("krix_vxlan: KRIX connection closed"));
	// The fake notes at krix_close whether the VXLAN socket is still open:
	// the group is left and the socket closed before the switch connection.
	EXPECT_THAT(p.trace_lines(),
		    ElementsAre("krix_open_real /fake/switch krix_vxlan: 1 port=0 group=null mode=0700",
				"krix_ctlfd conn", "krix_datafd conn", "krix_close conn vxlan_fd=closed"));
	EXPECT_FALSE(group_joined());
}

TEST_F(MainTest, ControlHangUpWinsOverReadableData)
{
	Program p;
	p.start(ARGS);
	ASSERT_TRUE(wait_for(group_joined));
	// Both arrive while the program is stopped, so one wait reports both.
	p.pause();
	ASSERT_EQ(send(p.data, BROADCAST_FRAME.data(), BROADCAST_FRAME.size(), 0), ssize_t(BROADCAST_FRAME.size()));
	send_datagram(datagram(BROADCAST_FRAME));
	close(p.ctl);
	p.ctl = -1;
	p.resume();
	EXPECT_EQ(p.wait_exit(), 0);
	EXPECT_THAT(p.err_lines(), ElementsAre("krix_vxlan: KRIX connection closed"));
	for (const auto &line : p.trace_lines())
		EXPECT_THAT(line, Not(HasSubstr("krix_recv")));
}

TEST_F(MainTest, DataHangUpIsLoggedThenTheFrameHandled)
{
	Program p;
	p.start(ARGS);
	ASSERT_TRUE(wait_for(group_joined));
	p.pause();
	ASSERT_EQ(send(p.data, BROADCAST_FRAME.data(), BROADCAST_FRAME.size(), 0), ssize_t(BROADCAST_FRAME.size()));
	close(p.data);
	p.data = -1;
	p.resume();
	// The loop goes on after a data hang-up; the control hang-up ends it.
	ASSERT_TRUE(wait_for([&] { return p.err_lines().size() >= 3; }));
	close(p.ctl);
	p.ctl = -1;
	EXPECT_EQ(p.wait_exit(), 0);
	auto lines = p.err_lines();
	ASSERT_GE(lines.size(), 4u);
	EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
		    ElementsAre("krix_vxlan: KRIX connection error", "krix_vxlan: KRIX packet",
				"krix_vxlan: Broadcast send"));
	EXPECT_EQ(lines.back(), "krix_vxlan: KRIX connection closed");
}

TEST_F(MainTest, FrameThenDatagramInOnePass)
{
	Program p;
	p.start(ARGS);
	ASSERT_TRUE(wait_for(group_joined));
	p.pause();
	// The datagram is sent first; the frame is still handled first.
	send_datagram(datagram(BROADCAST_FRAME));
	ASSERT_EQ(send(p.data, BROADCAST_FRAME.data(), BROADCAST_FRAME.size(), 0), ssize_t(BROADCAST_FRAME.size()));
	p.resume();
	ASSERT_TRUE(wait_for([&] { return p.err_lines().size() >= 4; }));
	EXPECT_THAT(p.err_lines(),
		    ElementsAre("krix_vxlan: KRIX packet", "krix_vxlan: Broadcast send",
				"krix_vxlan: VXLAN packet from 198.18.0.1", "krix_vxlan: Broadcast send"));
	// The frame that came over VXLAN reached the switch.
	uint8_t buf[64];
	ASSERT_EQ(recv(p.data, buf, sizeof(buf), MSG_DONTWAIT), ssize_t(BROADCAST_FRAME.size()));
	EXPECT_EQ(std::vector<uint8_t>(buf, buf + BROADCAST_FRAME.size()), BROADCAST_FRAME);
}

// Context switches of a process, from /proc.
long wakeups(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
			return std::stol(line.substr(line.find(':') + 1));
	return -1;
}

TEST_F(MainTest, IdleLoopWakesAboutOnceASecond)
{
	Program p;
	p.start(ARGS);
	ASSERT_TRUE(wait_for(group_joined));
	long before = wakeups(p.pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(4000));
	long woken = wakeups(p.pid) - before;
	EXPECT_GE(woken, 3);
	EXPECT_LE(woken, 6);
	EXPECT_TRUE(p.err_lines().empty());
}

TEST_F(MainTest, FailedSwitchOpenClosesTheNullHandleOnly)
{
	Program p;
	p.start({"-I", "42", "-A", "239.1.1.1"}, "FAKE_KRIX_FAIL_OPEN=2");
	EXPECT_EQ(p.wait_exit(), 1);
	EXPECT_THAT(p.err_lines(), ElementsAre("krix_vxlan: krix_open(\"DEF_SWITCH\"): No such file or directory"));
	EXPECT_THAT(p.trace_lines(), ElementsAre("krix_open_real null krix_vxlan: 1 port=0 group=null mode=0700",
						 "krix_close null vxlan_fd=none"));
}

TEST_F(MainTest, FailedVxlanSetUpClosesOnlyTheSwitch)
{
	Program p;
	// Not a multicast address: joining fails after the switch was opened.
	p.start({"-I", "42", "-A", "198.18.0.77", "-s", "/fake/switch", "-p", "9"});
	EXPECT_EQ(p.wait_exit(), 1);
	EXPECT_THAT(p.err_lines(), ElementsAre("krix_vxlan: setsockopt(ADD): Invalid argument"));
	EXPECT_THAT(p.trace_lines(),
		    ElementsAre("krix_open_real /fake/switch krix_vxlan: 1 port=9 group=null mode=0700",
				"krix_ctlfd conn", "krix_datafd conn", "krix_close conn vxlan_fd=none"));
}

// In the background every line goes to syslog, here a socket of the test's
// bound at /dev/log on a private /dev in a mount namespace of this test.
TEST_F(MainTest, DaemonLogsToSyslogAsUserFacility)
{
	ASSERT_EQ(unshare(CLONE_NEWNS), 0);
	ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
	ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
	// daemon() puts its standard streams on /dev/null.
	ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
	int sink = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, "/dev/log");
	ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);

	Program p;
	std::vector<std::string> args = ARGS;
	args.push_back("-d");
	p.start(args);
	EXPECT_EQ(p.wait_exit(), 0);
	EXPECT_TRUE(group_joined());

	auto next_message = [&]() {
		struct pollfd pfd = {sink, POLLIN, 0};
		if (poll(&pfd, 1, 5000) != 1)
			return std::string("(nothing)");
		char buf[512];
		ssize_t n = recv(sink, buf, sizeof(buf), 0);
		std::string m(buf, size_t(n > 0 ? n : 0));
		// Drop the time stamp between the priority and the ident.
		size_t ident = m.find("krix_vxlan[");
		return ident == std::string::npos ? m : m.substr(0, m.find('>') + 1) + m.substr(ident);
	};
	std::string started = next_message();
	ASSERT_THAT(started, testing::MatchesRegex("<14>krix_vxlan\\[[0-9]+\\]: KRIX_VXLAN started"));
	std::string pid = started.substr(started.find('[') + 1, started.find(']') - started.find('[') - 1);
	EXPECT_NE(pid, std::to_string(p.pid)) << "logged by the process that went to the background";

	ASSERT_EQ(send(p.data, BROADCAST_FRAME.data(), BROADCAST_FRAME.size(), 0), ssize_t(BROADCAST_FRAME.size()));
	EXPECT_EQ(next_message(), "<15>krix_vxlan[" + pid + "]: KRIX packet");
	EXPECT_EQ(next_message(), "<15>krix_vxlan[" + pid + "]: Broadcast send");
	close(p.ctl);
	p.ctl = -1;
	EXPECT_EQ(next_message(), "<14>krix_vxlan[" + pid + "]: KRIX connection closed");
	EXPECT_TRUE(p.err_lines().empty());
	EXPECT_TRUE(wait_for([] { return !group_joined(); }));
	close(sink);
}

// Without -v the handlers write nothing, whatever they handle; a hang-up
// of the data channel is a failure and is logged all the same.
TEST_F(MainTest, WithoutVerboseOnlyTheConnectionLinesAreLogged)
{
	Program p;
	p.start(QUIET_ARGS);
	ASSERT_TRUE(wait_for(group_joined));
	send_datagram(datagram(BROADCAST_FRAME));
	ASSERT_EQ(send(p.data, BROADCAST_FRAME.data(), BROADCAST_FRAME.size(), 0), ssize_t(BROADCAST_FRAME.size()));
	// Both were handled: the frame was taken and the datagram's frame given
	// to the switch.
	ASSERT_TRUE(wait_for([&] {
		auto t = p.trace_lines();
		return has_line(t, "krix_recv conn 1526 0") && has_line(t, "krix_send conn 16 0");
	}));
	// Read, so that closing the channel is a plain hang-up.
	uint8_t buf[64];
	EXPECT_EQ(recv(p.data, buf, sizeof(buf), MSG_DONTWAIT), ssize_t(BROADCAST_FRAME.size()));
	close(p.data);
	p.data = -1;
	ASSERT_TRUE(wait_for([&] { return !p.err_lines().empty(); }));
	close(p.ctl);
	p.ctl = -1;
	EXPECT_EQ(p.wait_exit(), 0);
	auto lines = p.err_lines();
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines.back(), "krix_vxlan: KRIX connection closed");
	lines.pop_back();
	for (const auto &line : lines)
		EXPECT_EQ(line, "krix_vxlan: KRIX connection error");
}

// The table's clock is a file here (the fake library installs it), and
// every reading of it is traced. With no traffic only the sweep reads it, so
// a reading of a new time shows that a sweep has run at that time.
TEST_F(MainTest, LoopSweepsOutAnAddressSilentForMoreThan100Seconds)
{
	char clock_name[] = "/tmp/krix_main_test_clock.XXXXXX";
	int clock_fd = mkstemp(clock_name);
	ASSERT_GE(clock_fd, 0);
	close(clock_fd);
	const std::string clock_path = clock_name;
	auto set_clock = [&](int secs) {
		std::string tmp = clock_path + ".new";
		std::ofstream(tmp) << secs << "\n";
		return rename(tmp.c_str(), clock_path.c_str()) == 0;
	};
	ASSERT_TRUE(set_clock(1000));

	Program p;
	p.start(ARGS, "FAKE_KRIX_CLOCK=" + clock_path);
	auto read_at = [&](int secs) {
		return wait_for([&] { return has_line(p.trace_lines(), "clock " + std::to_string(secs)); });
	};
	auto frame_to_peer_side = [&]() {
		const std::vector<uint8_t> frame = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x06};
		size_t before = p.err_lines().size();
		EXPECT_EQ(send(p.data, frame.data(), frame.size(), 0), ssize_t(frame.size()));
		EXPECT_TRUE(wait_for([&] { return p.err_lines().size() >= before + 2; }));
		auto lines = p.err_lines();
		return lines.size() >= before + 2 ? lines[before + 1] : std::string("(no line)");
	};
	ASSERT_TRUE(wait_for(group_joined));
	ASSERT_TRUE(read_at(1000));

	// 02:00:00:00:00:01 is learned behind this host's own address, at 1000.
	send_datagram(datagram(BROADCAST_FRAME));
	ASSERT_TRUE(wait_for([&] { return p.err_lines().size() >= 2; }));

	// A sweep at 1100 keeps it: it has been silent for 100 s exactly.
	ASSERT_TRUE(set_clock(1100));
	ASSERT_TRUE(read_at(1100));
	EXPECT_EQ(frame_to_peer_side(), "krix_vxlan: Send to 198.18.0.1");

	// The next sweep, 3 s later, removes it: the frame is flooded.
	ASSERT_TRUE(set_clock(1103));
	ASSERT_TRUE(read_at(1103));
	EXPECT_EQ(frame_to_peer_side(), "krix_vxlan: Multicast send");

	unlink(clock_path.c_str());
}

// Every end of the program after the start-up began, except a signal: its
// status, its lines without -v, and what the exit clean-up closed.
TEST_F(MainTest, FailedTableCreationEndsWithStatus1AfterTheCleanUp)
{
	Program p;
	p.start(QUIET_ARGS, "FAKE_KRIX_FAIL_TABLE=12");
	EXPECT_EQ(p.wait_exit(), 1);
	EXPECT_THAT(p.err_lines(), ElementsAre("krix_vxlan: Failed to malloc hash table Cannot allocate memory"));
	std::vector<std::string> trace = OPENED;
	trace.push_back(CLOSED_AFTER_LEAVING);
	EXPECT_EQ(p.trace_lines(), trace);
	EXPECT_FALSE(group_joined());
}

// A wait on more descriptors than the process may hold fails with EINVAL.
TEST_F(MainTest, FailedWaitEndsWithStatus1AfterTheCleanUp)
{
	// A sanitizer build's leak check at exit needs descriptors of its own,
	// which the lowered limit denies.
	const char *asan = getenv("ASAN_OPTIONS");
	std::string no_leak_check = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
	Program p;
	p.start(QUIET_ARGS, no_leak_check);
	ASSERT_TRUE(wait_for(group_joined));
	struct rlimit lim = {};
	ASSERT_EQ(prlimit(p.pid, RLIMIT_NOFILE, nullptr, &lim), 0);
	lim.rlim_cur = 2;
	ASSERT_EQ(prlimit(p.pid, RLIMIT_NOFILE, &lim, nullptr), 0);
	EXPECT_EQ(p.wait_exit(), 1);
	EXPECT_THAT(p.err_lines(), ElementsAre("krix_vxlan: poll(): Invalid argument"));
	std::vector<std::string> trace = OPENED;
	trace.push_back(CLOSED_AFTER_LEAVING);
	EXPECT_EQ(p.trace_lines(), trace);
	EXPECT_FALSE(group_joined());
}

// Without a route for the group the system cannot tell the device to leave
// it on, and leaving fails after the switch has hung up.
TEST_F(MainTest, FailedLeaveAtExitEndsWithStatus1AndLeavesTheSwitchOpen)
{
	Program p;
	p.start(QUIET_ARGS);
	ASSERT_TRUE(wait_for(group_joined));
	ASSERT_EQ(system("ip route del default"), 0);
	close(p.ctl);
	p.ctl = -1;
	EXPECT_EQ(p.wait_exit(), 1);
	EXPECT_THAT(p.err_lines(), ElementsAre("krix_vxlan: KRIX connection closed",
					       "krix_vxlan: setsockopt(DROP): No such device"));
	EXPECT_EQ(p.trace_lines(), OPENED);
}

// daemon() of the C library forks first and fails in the child, which goes
// on as the background process: here because /dev/null is a plain file, not
// the device. The test becomes the orphan's parent to learn its status.
TEST_F(MainTest, FailedDaemonEndsWithStatus1AfterTheCleanUp)
{
	ASSERT_EQ(unshare(CLONE_NEWNS), 0);
	ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
	ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
	std::ofstream("/dev/null") << "";
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

	Program p;
	std::vector<std::string> args = QUIET_ARGS;
	args.push_back("-d");
	p.start(args);
	int started = p.wait_exit();
	int status = 0;
	pid_t orphan = -1;
	bool ended = wait_for([&] { return (orphan = waitpid(-1, &status, WNOHANG)) > 0; }, 10000);
	ASSERT_TRUE(ended);
	EXPECT_TRUE(WIFEXITED(status));
	int code = WEXITSTATUS(status);
	// The C library decides which process fails; one of them ends with 1.
	EXPECT_EQ(std::max(started, code), 1);
	EXPECT_THAT(p.err_lines(), ElementsAre("krix_vxlan: daemon(): No such device"));
	std::vector<std::string> trace = OPENED;
	trace.push_back(CLOSED_AFTER_LEAVING);
	EXPECT_EQ(p.trace_lines(), trace);
	EXPECT_FALSE(group_joined());
}

} // namespace

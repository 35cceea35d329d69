/* switch_harness.cpp: a real krix_switch per test, in its own temp directory. */
#include "switch_harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Tells readiness by whether a seqpacket connect to dir/ctl succeeds; the socket is closed at
// once, so each probe leaves nothing open.
bool ctl_accepts(const std::string &dir)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/ctl", dir.c_str());
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	bool ok = connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
	close(fd);
	return ok;
}

} // namespace

std::string harness_bin(const char *name)
{
	// Joins the KRIX_BUILD_DIR macro and name, so "krix_switch" becomes KRIX_BUILD_DIR +
	// "/krix_switch".
	return std::string(KRIX_BUILD_DIR) + "/" + name;
}

void harness_tmp(SwitchProc *sw)
{
	// switch_start calls this on every start, so a restarted switch keeps the same dir and log.
	if (!sw->tmp.empty())
		return;
	char tmpl[] = "/tmp/krix_switch_test.XXXXXX";
	// mkdtemp rewrites the XXXXXX suffix in tmpl in place; a test cannot go on without the
	// directory, so failure aborts.
	if (mkdtemp(tmpl) == nullptr)
		abort();
	sw->tmp = tmpl;
	sw->dir = sw->tmp + "/sw";
	sw->log = sw->tmp + "/log";
}

bool switch_start(SwitchProc *sw, const std::vector<std::string> &extra, long nofile)
{
	harness_tmp(sw);
	std::string bin = harness_bin("krix_switch");
	std::vector<std::string> args = {bin, "-v", "-s", sw->dir};
	args.insert(args.end(), extra.begin(), extra.end());
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		// O_APPEND keeps the lines of an earlier run when the switch is started again in the same
		// directory.
		int fd = open(sw->log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
		dup2(fd, STDERR_FILENO);
		struct rlimit rl;
		// Only the soft limit is lowered; the hard limit stays as inherited.
		if (nofile > 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
			rl.rlim_cur = (rlim_t)nofile;
			setrlimit(RLIMIT_NOFILE, &rl);
		}
		execv(bin.c_str(), argv.data());
		// _exit skips the parent's atexit handlers and stdio buffers, which the child inherited
		// from fork.
		_exit(127);
	}
	sw->pid = pid;
	return harness_wait_ready(&sw->pid, [&] { return ctl_accepts(sw->dir); }, 5000);
}

bool harness_wait_ready(pid_t *pid, const std::function<bool()> &ready, int timeout_ms)
{
	// Counts 10 ms sleeps rather than clock time, so 5000 ms allows up to 500 checks and the time
	// spent inside ready() is not counted.
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (ready())
			return true;
		// Reaps a child that exited early and sets pid to -1, so switch_cleanup will not signal a
		// pid that may have been reused.
		if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
			*pid = -1;
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

int switch_stop(SwitchProc *sw, int sig)
{
	int status = 0;

	if (sw->pid < 0)
		return -1;
	kill(sw->pid, sig);
	waitpid(sw->pid, &status, 0);
	sw->pid = -1;
	// A normal exit gives its code; death by a signal gives 128 plus its number, so SIGTERM (15)
	// gives 143.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void switch_cleanup(SwitchProc *sw)
{
	if (sw->pid > 0)
		switch_stop(sw, SIGKILL);
	if (!sw->tmp.empty()) {
		std::string cmd = "rm -rf '" + sw->tmp + "'";
		if (system(cmd.c_str()) != 0)
			fprintf(stderr, "could not remove %s\n", sw->tmp.c_str());
	}
	// Clearing tmp makes the next harness_tmp create a fresh directory.
	sw->tmp.clear();
}

bool switch_log_has(const SwitchProc &sw, const std::string &text, int timeout_ms)
{
	// Rereads the whole log every 10 ms and checks once more when the timeout is reached, so a
	// timeout of 0 still reads the log once.
	for (int waited = 0;; waited += 10) {
		std::ifstream in(sw.log);
		std::stringstream ss;
		ss << in.rdbuf();
		if (ss.str().find(text) != std::string::npos)
			return true;
		if (waited >= timeout_ms)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

int switch_log_count(const SwitchProc &sw, const std::string &text)
{
	std::ifstream in(sw.log);
	std::string line;
	int n = 0;
	while (std::getline(in, line))
		n += line.find(text) != std::string::npos;
	return n;
}

/* The value of "key=" in line, the log line of a freed port. */
static bool log_value(const std::string &line, const char *key, unsigned long long *v)
{
	// The leading space keeps a key from matching the tail of a longer key's name.
	std::string k = std::string(" ") + key + "=";
	size_t at = line.find(k);

	return at != std::string::npos && sscanf(line.c_str() + at + k.size(), "%llu", v) == 1;
}

bool switch_port_counters(const SwitchProc &sw, int port, PortCounters *pc)
{
	std::ifstream in(sw.log);
	std::string line, head = "krix_switch: port " + std::to_string(port) + " (";
	bool found = false;

	// Every matching detach line overwrites *pc, so the last detach of the port wins; rfind(head,
	// 0) tests that the line starts with head.
	while (std::getline(in, line)) {
		if (line.rfind(head, 0) != 0 || line.find(") detached: ") == std::string::npos)
			continue;
		PortCounters c = {};
		unsigned long long v;
		found = true;
// For each counter that KRIX_PORT_COUNTERS names, reads "name=" from the line and stores it in the
// field of the same name.
#define READ_COUNTER(name, unit, help) \
	found = found && log_value(line, #name, &v); \
	c.name = v;
		KRIX_PORT_COUNTERS(READ_COUNTER)
#undef READ_COUNTER
		*pc = c;
	}
	return found;
}

KRIXCONN *plug_open(const SwitchProc &sw, int port)
{
	SwitchOpenArgs args = {port, nullptr, 0700};
	return krix_open_real(sw.dir.c_str(), "test:", KRIX_INTERFACE_VERSION, &args);
}

bool plug_recv(KRIXCONN *conn, Frame *f, int timeout_ms)
{
	struct pollfd pfd = {krix_datafd(conn), POLLIN, 0};

	// MSG_DONTWAIT on the receive below makes a POLLIN with no frame fail instead of blocking.
	if (poll(&pfd, 1, timeout_ms) != 1 || !(pfd.revents & POLLIN))
		return false;
	f->resize(65536);
	ssize_t n = krix_recv(conn, f->data(), f->size(), MSG_DONTWAIT);
	if (n < 0)
		return false;
	f->resize((size_t)n);
	return true;
}

bool plug_idle(KRIXCONN *conn)
{
	struct pollfd pfd = {krix_datafd(conn), POLLIN, 0};
	return poll(&pfd, 1, 0) == 0;
}

Frame make_frame(const char *dst, const char *src, size_t len, uint8_t seed)
{
	// Starts with at least 14 bytes so both addresses and the EtherType can be written;
	// resize(len) then cuts it, so len 10 yields the first 10 header bytes.
	Frame f(len < 14 ? 14 : len);
	unsigned b[6];
	for (int which = 0; which < 2; which++) {
		sscanf(which ? src : dst, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
		for (int i = 0; i < 6; i++)
			f[which * 6 + i] = (uint8_t)b[i];
	}
	f[12] = 0x88;
	f[13] = 0xb5; /* the local experimental EtherType */
	// Payload byte i is seed + i modulo 256; with seed 0, byte 14 holds 14.
	for (size_t i = 14; i < f.size(); i++)
		f[i] = (uint8_t)(seed + i);
	f.resize(len);
	return f;
}

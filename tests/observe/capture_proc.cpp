/* capture_proc.cpp: krix_switchctl capture in the background of a test. */
#include "capture_proc.h"

#include "pcap_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The order in, out, inout matches the indices 0, 1, 2 that capture_set_passed fills.
const char *const DIRS[CAPTURE_DIRS] = {"in", "out", "inout"};

std::string text_of(const std::string &path)
{
	// A missing file reads as an empty string, so a readiness check on it simply keeps waiting.
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

} // namespace

bool capture_begin(CaptureProc *c, const SwitchProc &sw, const std::string &name,
		   const std::vector<std::string> &args)
{
	c->file = sw.tmp + "/" + name + ".pcap";
	c->err = sw.tmp + "/" + name + ".err";
	std::vector<std::string> argv_s = {harness_bin("krix_switchctl"), "-s", sw.dir, "capture", "-w", c->file};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<char *> argv;
		for (std::string &a : argv_s)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		// In the child, standard error goes to c->err, which is where capture_begin waits for
		// "capturing on" and capture_expect looks for the totals. If execv fails, the child exits
		// with 127.
		int fd = open(c->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, STDERR_FILENO);
		execv(argv[0], argv.data());
		_exit(127);
	}
	c->pid = pid;
	/* The tool says so once the switch has taken the capture: from then
	 * on every frame counts. */
	return harness_wait_ready(
		&c->pid, [&] { return text_of(c->err).find("capturing on") != std::string::npos; }, 10000);
}

int capture_end(CaptureProc *c)
{
	int status = 0;

	if (c->pid < 0)
		return -1;
	// SIGINT ends the capture as Ctrl-C does. The pid is set back to -1, so a second call returns
	// -1. A child killed by a signal also gives -1.
	kill(c->pid, SIGINT);
	pid_t r = waitpid(c->pid, &status, 0);
	c->pid = -1;
	return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void capture_expect(CaptureProc *c, const std::vector<Frame> &want)
{
	EXPECT_EQ(capture_end(c), 0) << text_of(c->err);
	FILE *f = fopen(c->file.c_str(), "rb");
	ASSERT_NE(f, nullptr) << c->file;
	PcapReader r;
	ASSERT_TRUE(pcap_read_open(&r, f)) << "not a capture file";
	static PcapFrame frame;
	size_t i = 0;
	bool same = true;
	int got;
	/* After the first frame that differs the rest are counted only: one
	 * frame too many or too few would make every later one differ. */
	while ((got = pcap_read_frame(&r, &frame)) == 1) {
		Frame bytes(frame.data, frame.data + frame.caplen);
		// Each frame must match its wire length and its captured bytes. After the first mismatch,
		// same stays false and later frames are only counted.
		if (same && i < want.size() && (frame.wire_len != want[i].size() || bytes != want[i])) {
			ADD_FAILURE() << "frame " << i << " of the capture, of " << frame.wire_len
				      << " bytes, is not the frame of " << want[i].size() << " bytes that passed";
			same = false;
		}
		i++;
	}
	fclose(f);
	// A result of 0 means the reader reached a clean end; any other value means the last record is
	// cut short.
	EXPECT_EQ(got, 0) << "the capture file ends in the middle of a record";
	EXPECT_EQ(i, want.size()) << "frames in the capture";
	// The tool's closing line must report exactly want.size() frames and 0 dropped.
	std::string totals = std::to_string(want.size()) + " frames captured, 0 dropped by the switch";
	EXPECT_NE(text_of(c->err).find(totals), std::string::npos) << text_of(c->err);
}

bool capture_set_begin(CaptureSet *s, const SwitchProc &sw, int port)
{
	for (int d = 0; d < CAPTURE_DIRS; d++)
		if (!capture_begin(&s->proc[d], sw, DIRS[d], {"-Q", DIRS[d], std::to_string(port)}))
			return false;
	return true;
}

void capture_set_passed(CaptureSet *s, const Frame &f, bool in)
{
	// A frame passing in goes to want[0] and one passing out goes to want[1]; every frame also
	// goes to want[2], the inout capture.
	s->want[in ? 0 : 1].push_back(f);
	s->want[2].push_back(f);
}

void capture_set_expect(CaptureSet *s)
{
	for (int d = 0; d < CAPTURE_DIRS; d++) {
		SCOPED_TRACE(std::string("capture -Q ") + DIRS[d]);
		capture_expect(&s->proc[d], s->want[d]);
	}
}

uint64_t switch_counter_now(const SwitchProc &sw, int port, const char *name)
{
	std::string cmd = harness_bin("krix_switchctl") + " -s " + sw.dir + " -j ports";
	FILE *p = popen(cmd.c_str(), "r");
	std::string json;
	char buf[4096];
	size_t n;
	while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
		json.append(buf, n);
	if (p != nullptr)
		pclose(p);
	// The port's JSON object is found by its opening text. The key counts only if it appears
	// before the first '}' after that point. For example, port 3 with name "rx" looks for "\"rx\":
	// " inside the object starting {"port": 3,.
	size_t at = json.find("{\"port\": " + std::to_string(port) + ",");
	if (at == std::string::npos)
		return UINT64_MAX;
	std::string key = "\"" + std::string(name) + "\": ";
	size_t k = json.find(key, at);
	if (k == std::string::npos || k > json.find('}', at))
		return UINT64_MAX;
	return strtoull(json.c_str() + k + key.size(), nullptr, 10);
}

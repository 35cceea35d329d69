/*
 * capture_test.cpp: the switch's capture buffers and krix_switchctl's end
 * of a capture, joined by a socket pair: which frames a capture takes, what
 * a client that falls behind costs (dropped frames, counted, never the
 * totals), and that what comes out as a pcap stream is what went in.
 */
#include "capture.h"
#include "capture_stream.h"
#include "filter.h"
#include "frames.h"
#include "pcap_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

CaptureSetup spec_of(int port, uint8_t dir, const char *expr = "", uint32_t snaplen = 262144)
{
	CaptureSetup s = {};
	std::vector<BpfInsn> prog;
	std::string err;

	s.port = port;
	s.dir = dir;
	s.snaplen = snaplen;
	EXPECT_TRUE(filter_compile(expr, 262144, &prog, &err)) << err;
	s.ninsns = prog.size();
	memcpy(s.prog, prog.data(), prog.size() * sizeof(BpfInsn));
	return s;
}

std::vector<uint8_t> frame_of(size_t len, uint8_t seed)
{
	std::vector<uint8_t> f(len);
	for (size_t i = 0; i < len; i++)
		f[i] = (uint8_t)(seed + i * 7);
	f[0] = 0x02; /* a unicast destination */
	return f;
}

void tap(int port, uint8_t dir, const std::vector<uint8_t> &f)
{
	struct iovec iov = {const_cast<uint8_t *>(f.data()), f.size()};
	capture_tap(port, dir, &iov, 1);
}

/* The switch's side of a capture connection, as the management socket
 * serves it: the client's end of sending stops the capture; the buffer
 * goes out as the socket takes it; the connection closes after the last
 * record. */
void serve(int id, int fd)
{
	while (!capture_done(id)) {
		struct pollfd pfd = {fd, (short)(POLLIN | (capture_pending(id) ? POLLOUT : 0)), 0};
		if (poll(&pfd, 1, 1000) <= 0)
			continue;
		if (pfd.revents & POLLIN) {
			char c;
			if (recv(fd, &c, 1, MSG_DONTWAIT) == 0)
				capture_stop(id, 0);
		}
		if (capture_send(id, fd) < 0)
			break;
	}
	close(fd);
}

struct Pair {
	int sw, ctl;
};

Pair socket_pair(void)
{
	int sv[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	return {sv[0], sv[1]};
}

/* Runs the client into a temporary file and reads the frames back. */
struct Captured {
	int rc;
	CaptureResult res;
	PcapReader reader;
	std::vector<std::vector<uint8_t>> frames;
	std::vector<uint32_t> wire_lens;
};

Captured run_client(int id, const CaptureOptions &o, bool stop_at_once)
{
	Captured c = {};
	Pair p = socket_pair();
	FILE *out = tmpfile();
	volatile sig_atomic_t stop = stop_at_once;
	std::thread sw(serve, id, p.sw);

	c.rc = capture_stream_run(p.ctl, fileno(out), o, &stop, &c.res);
	close(p.ctl);
	sw.join();
	rewind(out);
	EXPECT_TRUE(pcap_read_open(&c.reader, out));
	static PcapFrame f;
	int r;
	while ((r = pcap_read_frame(&c.reader, &f)) == 1) {
		c.frames.emplace_back(f.data, f.data + f.caplen);
		c.wire_lens.push_back(f.wire_len);
	}
	EXPECT_EQ(r, 0) << "the pcap stream ends cleanly";
	fclose(out);
	return c;
}

} // namespace

TEST(CaptureTest, TakesTheFramesOfItsPortAndDirection)
{
	struct Row {
		const char *name;
		int port;
		uint8_t dir;
		int tap_port;
		uint8_t tap_dir;
		bool taken;
	};
	const Row rows[] = {
		{"in on its port", 3, KRIX_CAPTURE_IN, 3, KRIX_CAPTURE_IN, true},
		{"out is not in", 3, KRIX_CAPTURE_IN, 3, KRIX_CAPTURE_OUT, false},
		{"out on its port", 3, KRIX_CAPTURE_OUT, 3, KRIX_CAPTURE_OUT, true},
		{"in is not out", 3, KRIX_CAPTURE_OUT, 3, KRIX_CAPTURE_IN, false},
		{"both takes in", 3, KRIX_CAPTURE_INOUT, 3, KRIX_CAPTURE_IN, true},
		{"both takes out", 3, KRIX_CAPTURE_INOUT, 3, KRIX_CAPTURE_OUT, true},
		{"another port", 3, KRIX_CAPTURE_INOUT, 4, KRIX_CAPTURE_IN, false},
		{"all ports", 0, KRIX_CAPTURE_INOUT, 4, KRIX_CAPTURE_OUT, true},
	};
	std::vector<uint8_t> f = frame_of(60, 1);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int id = capture_start(spec_of(row.port, row.dir));
		ASSERT_GE(id, 0);
		EXPECT_EQ(capture_running, 1);
		tap(row.tap_port, row.tap_dir, f);
		EXPECT_EQ(capture_pending(id) > 0, row.taken);
		capture_release(id);
		EXPECT_EQ(capture_running, 0);
	}
}

/* The bytes kept are the least of the frame, the program's answer and the
 * snap length; a frame the program refuses is not taken at all. */
TEST(CaptureTest, KeepsWhatFilterAndSnapLengthAllow)
{
	struct Row {
		const char *name;
		const char *expr;
		uint32_t snaplen;
		size_t len;
		int want; /* bytes kept, -1: not taken */
	};
	const Row rows[] = {
		{"whole frame", "", 262144, 1514, 1514},
		{"snap length cuts", "", 100, 1514, 100},
		{"snap length above the frame", "", 100, 60, 60},
		{"filter refuses", "arp", 262144, 60, -1},
		{"filter matches by length", "len >= 1000", 262144, 1514, 1514},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int id = capture_start(spec_of(0, KRIX_CAPTURE_INOUT, row.expr, row.snaplen));
		ASSERT_GE(id, 0);
		std::vector<uint8_t> f = frame_of(row.len, 9);
		tap(2, KRIX_CAPTURE_IN, f);
		Captured c = run_client(id, {row.snaplen, false, 0}, true);
		capture_release(id);
		ASSERT_EQ(c.rc, 0);
		if (row.want < 0) {
			EXPECT_TRUE(c.frames.empty());
			continue;
		}
		ASSERT_EQ(c.frames.size(), 1u);
		EXPECT_EQ(c.frames[0], std::vector<uint8_t>(f.begin(), f.begin() + row.want));
		EXPECT_EQ(c.wire_lens[0], row.len);
		EXPECT_EQ(c.reader.snaplen, row.snaplen);
	}
}

/* A client that reads nothing while frames flow costs frames, counted,
 * never the switch's memory or the totals at the end; what was kept
 * arrives in order and intact, across the end of the ring. */
TEST(CaptureTest, ClientThatFallsBehindLosesFramesCounted)
{
	int id = capture_start(spec_of(1, KRIX_CAPTURE_IN));
	ASSERT_GE(id, 0);
	/* Enough frames of odd sizes that the buffer fills and records wrap. */
	const int offered = (int)(3 * CAPTURE_BUFFER / 1000);
	std::vector<std::vector<uint8_t>> sent;
	for (int i = 0; i < offered; i++) {
		sent.push_back(frame_of(60 + (size_t)(i * 131) % 1455, (uint8_t)i));
		tap(1, KRIX_CAPTURE_IN, sent.back());
	}
	EXPECT_LE(capture_pending(id), CAPTURE_BUFFER);
	Captured c = run_client(id, {262144, true, 0}, true);
	capture_release(id);
	ASSERT_EQ(c.rc, 0);
	EXPECT_GT(c.res.dropped, 0u);
	EXPECT_EQ(c.res.written + c.res.dropped, (uint64_t)offered);
	ASSERT_EQ(c.frames.size(), c.res.written);
	/* Once full, the buffer still takes a frame small enough for the room
	 * left, so what arrives is the frames sent in order, some left out. */
	size_t at = 0;
	for (size_t i = 0; i < c.frames.size(); i++) {
		while (at < sent.size() && sent[at] != c.frames[i])
			at++;
		ASSERT_LT(at, sent.size()) << "frame " << i << " was never sent, or not in this order";
		at++;
	}
	EXPECT_TRUE(c.reader.nano);
}

TEST(CaptureTest, RingWrapsWithoutLosingBytes)
{
	int id = capture_start(spec_of(0, KRIX_CAPTURE_INOUT));
	ASSERT_GE(id, 0);
	Pair p = socket_pair();
	int sndbuf = 4096;
	setsockopt(p.sw, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	/* Fill, drain a little, fill again, several times over, so that the
	 * writer passes the end of the ring while the sender is mid-record. */
	std::vector<std::vector<uint8_t>> sent;
	FILE *out = tmpfile();
	for (int round = 0; round < 40; round++) {
		for (int i = 0; i < 100; i++) {
			sent.push_back(frame_of(60 + (size_t)(round * 100 + i) % 1400, (uint8_t)(round + i)));
			tap(5, KRIX_CAPTURE_OUT, sent.back());
		}
		/* The client takes all of it, a socket buffer at a time, so
		 * that nothing is dropped and the ring's offsets move on. */
		while (capture_pending(id) > 0) {
			ASSERT_EQ(capture_send(id, p.sw), 0);
			char buf[65536];
			ssize_t n;
			while ((n = recv(p.ctl, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
				fwrite(buf, 1, (size_t)n, out);
		}
	}
	capture_stop(id, 0);
	while (!capture_done(id)) {
		ASSERT_EQ(capture_send(id, p.sw), 0);
		char buf[65536];
		ssize_t n;
		while ((n = recv(p.ctl, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
			fwrite(buf, 1, (size_t)n, out);
	}
	capture_release(id);
	close(p.sw);
	close(p.ctl);
	/* Walk the records as they came. */
	rewind(out);
	size_t got = 0;
	KrixCaptureRecord h;
	bool ended = false;
	while (fread(&h, sizeof(h), 1, out) == 1) {
		std::vector<uint8_t> body(h.size - sizeof(h));
		ASSERT_EQ(fread(body.data(), 1, body.size(), out), body.size());
		if (h.type == KRIX_CAPTURE_END) {
			KrixCaptureEnd e;
			memcpy(&e, body.data(), sizeof(e));
			EXPECT_EQ(e.captured, sent.size());
			EXPECT_EQ(e.dropped, 0u);
			ended = true;
			break;
		}
		ASSERT_LT(got, sent.size());
		EXPECT_EQ(h.port, 5);
		EXPECT_EQ(h.dir, KRIX_CAPTURE_OUT);
		ASSERT_EQ(body, sent[got]) << "frame " << got;
		got++;
	}
	fclose(out);
	EXPECT_TRUE(ended);
	EXPECT_EQ(got, sent.size());
}

TEST(CaptureTest, ClientStopsAtCountOrWhenItsReaderGoes)
{
	std::vector<uint8_t> f = frame_of(100, 3);

	/* -c 5 of 20 frames waiting. */
	int id = capture_start(spec_of(0, KRIX_CAPTURE_INOUT));
	ASSERT_GE(id, 0);
	for (int i = 0; i < 20; i++)
		tap(1, KRIX_CAPTURE_IN, f);
	Captured c = run_client(id, {262144, false, 5}, false);
	capture_release(id);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.frames.size(), 5u);
	EXPECT_EQ(c.res.written, 5u);

	/* A pipe whose reader has gone: the client stops, ends the capture
	 * properly and says so. */
	signal(SIGPIPE, SIG_IGN);
	id = capture_start(spec_of(0, KRIX_CAPTURE_INOUT));
	ASSERT_GE(id, 0);
	tap(1, KRIX_CAPTURE_IN, f);
	int pfd[2];
	ASSERT_EQ(pipe(pfd), 0);
	close(pfd[0]);
	Pair p = socket_pair();
	volatile sig_atomic_t stop = 0;
	std::thread sw(serve, id, p.sw);
	CaptureResult res;
	EXPECT_EQ(capture_stream_run(p.ctl, pfd[1], {262144, false, 0}, &stop, &res), 0);
	sw.join();
	close(p.ctl);
	close(pfd[1]);
	capture_release(id);
	EXPECT_TRUE(res.out_gone);
	EXPECT_EQ(res.written, 0u);
}

TEST(CaptureTest, PortThatGoesEndsItsCapturesOnly)
{
	int mine = capture_start(spec_of(4, KRIX_CAPTURE_INOUT));
	int all = capture_start(spec_of(0, KRIX_CAPTURE_INOUT));
	ASSERT_GE(mine, 0);
	ASSERT_GE(all, 0);
	capture_port_gone(4);
	EXPECT_TRUE(capture_stopped(mine));
	EXPECT_FALSE(capture_stopped(all));
	EXPECT_EQ(capture_running, 1);
	Captured c = run_client(mine, {262144, false, 0}, false);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.res.error, ENXIO);
	capture_release(mine);
	capture_release(all);
	EXPECT_EQ(capture_running, 0);
}

TEST(CaptureTest, AtMostSoManyCapturesAtOnce)
{
	std::vector<int> ids;
	CaptureSetup s = spec_of(0, KRIX_CAPTURE_IN);
	for (int i = 0; i < CAPTURE_MAX; i++) {
		ids.push_back(capture_start(s));
		ASSERT_GE(ids.back(), 0);
	}
	EXPECT_EQ(capture_start(s), -EBUSY);
	for (int id : ids)
		capture_release(id);
	EXPECT_EQ(capture_running, 0);
}

TEST(CaptureTest, RequestsAreReadOrRefused)
{
	CaptureSetup good = spec_of(3, KRIX_CAPTURE_OUT, "icmp", 128);
	std::vector<uint8_t> buf(capture_request_size(good.ninsns));
	ASSERT_EQ(capture_encode_request(good, buf.data()), buf.size());

	static CaptureSetup back;
	const char *why = nullptr;
	ASSERT_EQ(capture_parse_request(buf.data(), buf.size(), &back, &why), 0) << why;
	EXPECT_EQ(back.port, 3);
	EXPECT_EQ(back.dir, KRIX_CAPTURE_OUT);
	EXPECT_EQ(back.snaplen, 128u);
	ASSERT_EQ(back.ninsns, good.ninsns);
	EXPECT_EQ(memcmp(back.prog, good.prog, good.ninsns * sizeof(BpfInsn)), 0);

	struct Row {
		const char *name;
		size_t offset; /* a byte to set, or SIZE_MAX */
		uint8_t value;
		long len_change;
		const char *why;
	};
	const Row rows[] = {
		{"shorter than its header", SIZE_MAX, 0, -(long)buf.size() + 3, "too short"},
		{"one byte of program missing", SIZE_MAX, 0, -1, "does not match"},
		{"one byte too many", SIZE_MAX, 0, 1, "does not match"},
		{"unknown direction", offsetof(KrixCaptureRequest, dir), 4, 0, "direction"},
		{"no direction", offsetof(KrixCaptureRequest, dir), 0, 0, "direction"},
		{"negative port", offsetof(KrixCaptureRequest, port) + 3, 0x80, 0, "negative"},
		{"snap length 0", offsetof(KrixCaptureRequest, snaplen), 0, 0, "snap"},
		{"program longer than taken", offsetof(KrixCaptureRequest, ninsns) + 2, 1, 0, "too long"},
		{"a code the switch does not know", sizeof(KrixCaptureRequest), 0xee, 0, "unknown code"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::vector<uint8_t> bad = buf;
		if (row.offset == offsetof(KrixCaptureRequest, snaplen))
			memset(bad.data() + row.offset, 0, 4);
		else if (row.offset != SIZE_MAX)
			bad[row.offset] = row.value;
		if (row.len_change > 0)
			bad.push_back(0);
		else
			bad.erase(bad.end() + row.len_change, bad.end());
		why = nullptr;
		EXPECT_EQ(capture_parse_request(bad.data(), bad.size(), &back, &why), EINVAL);
		ASSERT_NE(why, nullptr);
		EXPECT_NE(std::string(why).find(row.why), std::string::npos) << why;
	}
}

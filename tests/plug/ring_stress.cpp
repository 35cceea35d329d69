/*
 * ring_stress.cpp: two plugs on a real krix_switch send each other frames in
 * bursts and pauses of random length, both ways at once, and each receives
 * as the bridge does: poll on its two descriptors, then one krix_recv per
 * POLLIN. It fails on
 *   - POLLIN on the data descriptor with no frame to take (the receive is
 *     made with MSG_DONTWAIT, so it shows as EAGAIN rather than a hang),
 *   - a frame lost, reordered, cut or changed,
 *   - a frame that the peer had sent going unannounced for longer than the
 *     poll timeout (a lost doorbell: the receiver would wait for the next
 *     frame to be woken),
 *   - POLLHUP, or any failed call.
 * Each sender keeps fewer frames unreceived than a ring or socket holds, so
 * the switch, which drops rather than waits, never has reason to drop.
 *
 * Usage: krix_ring_stress FRAMES_PER_DIRECTION TIMEOUT_MS [SWITCH_OPTION...]
 * Prints one line with the frames moved, the time and the rate; exits 1 on
 * the first fault, after saying what it was.
 */
#include "krix_wire.h"
#include "switch_harness.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

/* Frames a sender may have sent that its peer has not yet received. */
constexpr uint64_t WINDOW = 512;
constexpr int BURST_MAX = 600;
constexpr int PAUSE_MAX_US = 2000;
constexpr size_t HEAD = 14 + 8; /* Ethernet header, then the sequence number */

struct Side {
	KRIXCONN             *conn = nullptr;
	uint8_t               mac = 0;
	std::atomic<uint64_t> sent{0};     /* frames krix_send has taken */
	std::atomic<uint64_t> received{0}; /* frames checked */
	std::string           fault;
};

uint64_t mix(uint64_t x)
{
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdULL;
	x ^= x >> 33;
	return x;
}

/* Mostly short frames, which stress the handshake most, some up to the
 * largest carried. */
size_t frame_len(uint8_t from, uint64_t seq)
{
	uint64_t h = mix(seq * 2 + from);
	return (h & 15) == 0 ? HEAD + h % (KRIX_FRAME_MAX - HEAD + 1) : HEAD + h % 48;
}

uint8_t fill(uint8_t from, uint64_t seq, size_t i)
{
	return (uint8_t)(seq * 31 + i * 7 + from);
}

void make(uint8_t *f, uint8_t from, uint8_t to, uint64_t seq, size_t len)
{
	const uint8_t dst[6] = {2, 0, 0, 0, 0, to}, src[6] = {2, 0, 0, 0, 0, from};
	memcpy(f, dst, 6);
	memcpy(f + 6, src, 6);
	f[12] = 0x88;
	f[13] = 0xb5;
	memcpy(f + 14, &seq, 8);
	for (size_t i = HEAD; i < len; i++)
		f[i] = fill(from, seq, i);
}

bool check(const uint8_t *f, size_t len, uint8_t from, uint64_t want, std::string *why)
{
	uint64_t seq;
	char msg[160];

	if (len < HEAD) {
		snprintf(msg, sizeof(msg), "frame %llu: %zu bytes", (unsigned long long)want, len);
		*why = msg;
		return false;
	}
	memcpy(&seq, f + 14, 8);
	if (seq != want || len != frame_len(from, seq) || f[11] != from) {
		snprintf(msg, sizeof(msg), "expected frame %llu of %zu bytes, got %llu of %zu bytes",
			 (unsigned long long)want, frame_len(from, want), (unsigned long long)seq, len);
		*why = msg;
		return false;
	}
	for (size_t i = HEAD; i < len; i++) {
		if (f[i] != fill(from, seq, i)) {
			snprintf(msg, sizeof(msg), "frame %llu: byte %zu changed", (unsigned long long)seq, i);
			*why = msg;
			return false;
		}
	}
	return true;
}

using Clock = std::chrono::steady_clock;

/* Set by the first side that fails, so that the other stops too. */
std::atomic<bool> stop{false};

/* One plug's loop: send when the burst allows, otherwise wait in poll. */
void run_side(Side *me, Side *peer, uint64_t total, int timeout_ms, uint64_t seed)
{
	std::vector<uint8_t> tx(KRIX_FRAME_MAX), rx(2048);
	uint64_t rng = seed, next_tx = 0, next_rx = 0;
	int burst = 0;
	Clock::time_point pause_end = Clock::now(), waiting_since = Clock::now();
	bool waiting = false;
	struct pollfd pfd[2] = {{krix_ctlfd(me->conn), POLLIN, 0}, {krix_datafd(me->conn), POLLIN, 0}};
	auto fail = [&](const std::string &why) {
		me->fault = why;
		stop = true;
	};

	while ((next_tx < total || next_rx < total) && !stop) {
		Clock::time_point now = Clock::now();
		bool may_send = next_tx < total && now >= pause_end &&
				next_tx - peer->received.load(std::memory_order_acquire) < WINDOW;
		if (may_send) {
			if (burst == 0) {
				rng = mix(rng + 1);
				burst = 1 + (int)(rng % BURST_MAX);
			}
			size_t len = frame_len(me->mac, next_tx);
			make(tx.data(), me->mac, peer->mac, next_tx, len);
			if (krix_send(me->conn, tx.data(), len, 0) != (ssize_t)len)
				return fail(std::string("krix_send: ") + strerror(errno));
			me->sent.store(++next_tx, std::memory_order_release);
			if (--burst == 0 && (rng >> 20) % 4 == 0)
				pause_end = now + std::chrono::microseconds((rng >> 24) % PAUSE_MAX_US);
		}
		/* A frame the peer has sent must be announced within the timeout. */
		if (peer->sent.load(std::memory_order_acquire) > next_rx) {
			if (!waiting)
				waiting_since = now;
			waiting = true;
			if (now - waiting_since > std::chrono::milliseconds(timeout_ms)) {
				char msg[120];
				snprintf(msg, sizeof(msg), "frame %llu sent but not announced for %d ms",
					 (unsigned long long)next_rx, timeout_ms);
				return fail(msg);
			}
		} else {
			waiting = false;
		}
		/* The peer's receiving, which reopens the window, rings nothing
		 * here; a sender held by its window looks again soon. */
		int wait = may_send ? 0 : next_tx < total && now >= pause_end ? 1 : timeout_ms;
		if (!may_send && now < pause_end)
			wait = (int)std::chrono::duration_cast<std::chrono::milliseconds>(pause_end - now).count() + 1;
		int r = poll(pfd, 2, wait);
		if (r < 0 && errno != EINTR)
			return fail(std::string("poll: ") + strerror(errno));
		if ((pfd[0].revents | pfd[1].revents) & (POLLHUP | POLLERR))
			return fail("the switch hung up");
		if (r <= 0 || !(pfd[1].revents & POLLIN))
			continue;
		ssize_t n = krix_recv(me->conn, rx.data(), rx.size(), MSG_DONTWAIT);
		if (n < 0)
			return fail(std::string("POLLIN, then krix_recv: ") + strerror(errno));
		std::string why;
		if (!check(rx.data(), (size_t)n, peer->mac, next_rx, &why))
			return fail(why);
		me->received.store(++next_rx, std::memory_order_release);
		waiting_since = Clock::now();
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s FRAMES_PER_DIRECTION TIMEOUT_MS [SWITCH_OPTION...]\n", argv[0]);
		return 2;
	}
	uint64_t total = strtoull(argv[1], nullptr, 10);
	int timeout_ms = atoi(argv[2]);
	std::vector<std::string> extra(argv + 3, argv + argc);
	SwitchProc sw;
	if (!switch_start(&sw, extra)) {
		fprintf(stderr, "FAIL: the switch did not start\n");
		switch_cleanup(&sw);
		return 1;
	}
	Side a, b;
	a.mac = 0xa;
	b.mac = 0xb;
	a.conn = plug_open(sw);
	b.conn = plug_open(sw);
	if (a.conn == nullptr || b.conn == nullptr) {
		fprintf(stderr, "FAIL: plug_open: %s\n", strerror(errno));
		switch_cleanup(&sw);
		return 1;
	}
	auto t0 = Clock::now();
	std::thread ta(run_side, &a, &b, total, timeout_ms, 1);
	std::thread tb(run_side, &b, &a, total, timeout_ms, 2);
	ta.join();
	tb.join();
	double secs = std::chrono::duration<double>(Clock::now() - t0).count();
	krix_close(a.conn);
	krix_close(b.conn);
	switch_cleanup(&sw);
	for (Side *s : {&a, &b}) {
		if (!s->fault.empty()) {
			fprintf(stderr, "FAIL: plug %x: %s\n", s->mac, s->fault.c_str());
			return 1;
		}
	}
	uint64_t moved = a.received + b.received;
	printf("ring stress: %llu frames in %.1f s (%.0f frames/s), none lost, reordered or stalled\n",
	       (unsigned long long)moved, secs, (double)moved / secs);
	return 0;
}

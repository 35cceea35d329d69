// Fuzzes what the switch parses from its plugs, in process: the real
// control socket in a private directory, the real ports and learning table
// (a table of few buckets, and a logger that writes nothing: see
// harness_sources.cmake and fuzz_switch_log.cpp).
// One input is one plug: a hello on the control socket and, when the switch
// takes the plug on, frames on the data channel it hands back. A hello that
// offers shared memory may get a region as well; the data channel is then
// only a doorbell, and what the plug sends there must come to nothing.
//
// Input: byte 0 chooses the variations, then records of a little-endian
// 16-bit length and that many bytes: the hello, then up to FRAMES_MAX frames.
//   bit 0  another plug is attached first (it takes port 1), so that frames
//          are forwarded and a hello asking for port 1 finds it taken
//   bit 1  the plug hangs up its data channel right after its frames
//   bit 2  the plug writes a byte on its control connection after the hello
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "../krixplug/krix_wire.h"
#include "ctl.h"
#include "fdb.h"
#include "fuzz_util.h"
#include "fwd.h"
#include "log.h"
#include "loop.h"
#include "port.h"

namespace {

constexpr int PORTS = 4;
constexpr int FRAMES_MAX = 32;
constexpr int64_t AGEING_MS = 300000;
constexpr int64_t HOLDOFF_MS = 3000;

struct sockaddr_un ctl_addr;

// The plug's side of one connection. A plug whose hello offers to take its
// frames through shared memory may be given a region too.
struct Plug {
	int ctl = -1;
	int data = -1;
	int region = -1;
};

// Runs the switch's loop without waiting until nothing is left to do.
void pump(void)
{
	int next_ms;
	for (int round = 0; round < 64; round++)
		if (loop_pass(0, nullptr, &next_ms) == 0)
			return;
}

int plug_connect(void)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	FUZZ_CHECK(fd >= 0);
	FUZZ_CHECK(connect(fd, reinterpret_cast<struct sockaddr *>(&ctl_addr), sizeof(ctl_addr)) == 0);
	return fd;
}

// Reads the switch's reply, if any: -1 when there is none, else the reply's
// error, with the data channel in plug->data, the region (when shm was
// offered and the switch gave one) in plug->region and the port in *port.
int plug_reply(Plug *plug, int *port, bool shm)
{
	KrixReply r = {};
	union {
		struct cmsghdr align;
		char buf[CMSG_SPACE(4 * sizeof(int))];
	} cm;
	struct iovec iov = {&r, sizeof(r)};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = cm.buf;
	msg.msg_controllen = sizeof(cm.buf);
	ssize_t n = recvmsg(plug->ctl, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	if (n <= 0)
		return -1;
	int fds = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		FUZZ_CHECK(c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS);
		FUZZ_CHECK(c->cmsg_len == CMSG_LEN(sizeof(int)) ||
			   (shm && c->cmsg_len == CMSG_LEN(2 * sizeof(int))));
		memcpy(&plug->data, CMSG_DATA(c), sizeof(int));
		if (c->cmsg_len == CMSG_LEN(2 * sizeof(int)))
			memcpy(&plug->region, CMSG_DATA(c) + sizeof(int), sizeof(int));
		fds++;
	}
	FUZZ_CHECK(n == ssize_t(sizeof(r)) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)));
	FUZZ_CHECK(r.magic == KRIX_MAGIC);
	FUZZ_CHECK(fds == (r.error == 0 ? 1 : 0));
	FUZZ_CHECK(r.error >= 0);
	if (r.error == 0)
		FUZZ_CHECK(r.port >= 1 && r.port <= PORTS);
	*port = r.port;
	return r.error;
}

void plug_close(Plug *plug)
{
	if (plug->region >= 0)
		close(plug->region);
	if (plug->data >= 0)
		close(plug->data);
	if (plug->ctl >= 0)
		close(plug->ctl);
	*plug = Plug{};
}

// What the switch must answer to this hello, given the ports taken: -1 for
// no answer at all.
int expected_answer(const uint8_t *hello, size_t len, bool port1_taken)
{
	KrixHello h;
	if (len != sizeof(h))
		return -1;
	memcpy(&h, hello, sizeof(h));
	if (h.magic != KRIX_MAGIC)
		return -1;
	if (h.version != KRIX_INTERFACE_VERSION)
		return EPROTONOSUPPORT;
	if (h.port < 0 || h.port > PORTS)
		return EINVAL;
	if (h.port == 1 && port1_taken)
		return EADDRINUSE;
	return 0;
}

// The other plug, attached with a good hello; it only listens.
void attach_listener(Plug *plug)
{
	KrixHello h = {};
	h.magic = KRIX_MAGIC;
	h.version = KRIX_INTERFACE_VERSION;
	plug->ctl = plug_connect();
	FUZZ_CHECK(send(plug->ctl, &h, sizeof(h), 0) == ssize_t(sizeof(h)));
	pump();
	int port = 0;
	FUZZ_CHECK(plug_reply(plug, &port, false) == 0 && port == 1);
}

uint64_t mac_of(const uint8_t *p)
{
	uint64_t m = 0;
	memcpy(&m, p, 6);
	return m;
}

// The frames a plug sent, in order; they point into the input, which stays
// put for the whole execution. Nothing here allocates: under the sanitizers
// an allocation costs more than a system call.
struct Frames {
	const uint8_t *data[FRAMES_MAX];
	size_t len[FRAMES_MAX];
	size_t n = 0;
};

// True for a frame the switch takes on: of a carried size, and from a source
// that is neither a group address nor all zeros.
bool taken(const uint8_t *f, size_t len)
{
	return len >= KRIX_FRAME_MIN && len <= KRIX_FRAME_MAX && !(f[6] & 1) && mac_of(&f[6]) != 0;
}

// The sources of the frames taken on so far: where the switch may have
// learned an address on the plug's own port.
struct Learned {
	uint64_t mac[FRAMES_MAX];
	size_t n = 0;

	// Notes frame i's source and says whether the switch owed it to the
	// listener: a frame taken on, to a group address or to an address not
	// learned on the plug's port.
	bool must(const Frames &frames, size_t i)
	{
		const uint8_t *f = frames.data[i];
		if (!taken(f, frames.len[i]))
			return false;
		mac[n++] = mac_of(&f[6]);
		return (f[0] & 1) || std::find(mac, mac + n, mac_of(&f[0])) == mac + n;
	}
};

// Points message header i at buffer i, for sendmmsg and recvmmsg.
void point_msgs(struct mmsghdr *msg, struct iovec *iov, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		msg[i] = {};
		msg[i].msg_hdr.msg_iov = &iov[i];
		msg[i].msg_hdr.msg_iovlen = 1;
	}
}

// Sends the frames of all on fd, a batch per system call, and keeps in sent
// those the channel took: one it refuses is left out and the rest still
// go, as when each is sent alone.
void send_frames(int fd, const Frames &all, Frames *sent)
{
	struct mmsghdr msg[FRAMES_MAX];
	struct iovec iov[FRAMES_MAX];
	for (size_t i = 0; i < all.n; i++)
		iov[i] = {const_cast<uint8_t *>(all.data[i]), all.len[i]};
	point_msgs(msg, iov, all.n);
	for (size_t i = 0; i < all.n;) {
		int k = sendmmsg(fd, msg + i, unsigned(all.n - i), MSG_DONTWAIT);
		for (int j = 0; j < k; j++) {
			sent->data[sent->n] = all.data[i + j];
			sent->len[sent->n++] = all.len[i + j];
		}
		i += k > 0 ? size_t(k) : 1;
	}
}

// Checks what the listener received against the frames the plug sent: only
// frames the switch takes on, in order, each whole, and at least those whose
// destination the switch cannot have learned on the plug's own port. What
// waits is read a batch per system call, one message more than a plug can
// send, so that a frame delivered twice shows too.
void check_forwarded(const Frames &frames, int listener)
{
	constexpr int BATCH = FRAMES_MAX + 1;
	static uint8_t buf[BATCH][2048];
	struct mmsghdr msg[BATCH];
	struct iovec iov[BATCH];
	for (int i = 0; i < BATCH; i++)
		iov[i] = {buf[i], sizeof(buf[i])};
	point_msgs(msg, iov, BATCH);
	Learned learned;
	size_t next = 0;
	int got;
	while ((got = recvmmsg(listener, msg, BATCH, MSG_DONTWAIT, nullptr)) > 0) {
		for (int i = 0; i < got; i++) {
			size_t n = msg[i].msg_len;
			for (;; next++) {
				FUZZ_CHECK(next < frames.n);
				bool must = learned.must(frames, next);
				if (taken(frames.data[next], frames.len[next]) && n == frames.len[next] &&
				    memcmp(buf[i], frames.data[next], n) == 0) {
					next++;
					break;
				}
				FUZZ_CHECK(!must);
			}
		}
	}
	for (; next < frames.n; next++)
		FUZZ_CHECK(!learned.must(frames, next));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	signal(SIGPIPE, SIG_IGN);
	std::string dir = fuzz_temp_dir("fuzz_switch_ctl");
	fdb_init(AGEING_MS, HOLDOFF_MS);
	port_init(PORTS);
	ctl_open(dir.c_str(), 0700, true);
	loop_add(ctl_poll_fill, ctl_expire, CTL_POLL_MAX);
	loop_add(fwd_poll_fill, fwd_tidy, fwd_poll_max());
	ctl_addr.sun_family = AF_UNIX;
	snprintf(ctl_addr.sun_path, sizeof(ctl_addr.sun_path), "%s/%s", dir.c_str(), KRIX_CTL_NAME);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	uint8_t opts = data[0];
	data++;
	size--;
	const uint8_t *hello;
	size_t hello_len;
	if (!fuzz_take_record(&data, &size, &hello, &hello_len))
		return -1;

	Plug listener, plug;
	if (opts & 1)
		attach_listener(&listener);

	plug.ctl = plug_connect();
	FUZZ_CHECK(send(plug.ctl, hello, hello_len, 0) == ssize_t(hello_len));
	pump();
	int port = 0;
	bool shm = false;
	if (hello_len == sizeof(KrixHello)) {
		KrixHello h;
		memcpy(&h, hello, sizeof(h));
		shm = h.mode & KRIX_HELLO_SHM;
	}
	int answer = plug_reply(&plug, &port, shm);
	FUZZ_CHECK(answer == expected_answer(hello, hello_len, opts & 1));

	if (answer == 0) {
		if (opts & 4)
			FUZZ_CHECK(send(plug.ctl, "x", 1, MSG_DONTWAIT) == 1);
		Frames all, frames;
		while (all.n < FRAMES_MAX &&
		       fuzz_take_record(&data, &size, &all.data[all.n], &all.len[all.n]))
			all.n++;
		send_frames(plug.data, all, &frames);
		if (opts & 2) {
			close(plug.data);
			plug.data = -1;
		}
		pump();
		// At the switch's end an empty message and the end of a hung-up
		// channel read alike, so nothing after an empty frame is owed.
		if (opts & 2)
			for (size_t i = 0; i < frames.n; i++)
				if (frames.len[i] == 0)
					frames.n = i;
		// With a region the data channel only rings the doorbell: what the
		// plug sent there are no frames, and nothing may come of them.
		if (plug.region >= 0)
			frames.n = 0;
		if (listener.data >= 0)
			check_forwarded(frames, listener.data);
		// The switch never sends a frame back out of the port it came in on.
		uint8_t byte;
		if (plug.data >= 0 && plug.region < 0)
			FUZZ_CHECK(recv(plug.data, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN);
	}

	// Once both plugs have gone, the switch holds no port and no connection.
	plug_close(&plug);
	plug_close(&listener);
	pump();
	FUZZ_CHECK(loop_entries() == 1);
	return 0;
}

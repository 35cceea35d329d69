#include "fuzz_bridge.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>

#include "fuzz_util.h"
#include "krixplug.h"
#include "log.h"
#include "switch.h"
#include "table.h"
#include "vxlan.h"

FuzzSent fuzz_datagrams;
FuzzSent fuzz_frames;

namespace {

constexpr unsigned SWEEP_EVERY = 4096;
constexpr unsigned EXPIRY_SECS = 100;
constexpr uint16_t PORT = 4879;

time_t fake_now = 1000000;
unsigned inputs;
// The handle that the handlers pass to the plug library; nothing behind it.
int conn_token;
KRIXCONN *const CONN = reinterpret_cast<KRIXCONN *>(&conn_token);

time_t fake_clock(time_t *t)
{
	if (t)
		*t = fake_now;
	return fake_now;
}

void record(FuzzSent *sent, const void *data, size_t length, in_addr_t to)
{
	sent->count++;
	sent->data = static_cast<const uint8_t *>(data);
	sent->length = length;
	sent->to = to;
}

// Takes the place of sendto: every datagram must go to the VXLAN port as
// one call with flags 0 and a whole IPv4 address.
ssize_t record_sendto(int, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen)
{
	FUZZ_CHECK(flags == 0);
	FUZZ_CHECK(tolen == sizeof(struct sockaddr_in));
	const auto *sin = reinterpret_cast<const struct sockaddr_in *>(to);
	FUZZ_CHECK(sin->sin_family == AF_INET);
	FUZZ_CHECK(sin->sin_port == htons(PORT));
	record(&fuzz_datagrams, buf, len, sin->sin_addr.s_addr);
	return ssize_t(len);
}

} // namespace

// The plug library, as far as the handlers' in-memory halves use it: only
// krix_send is called, and it records the frame.
extern "C" KRIXCONN *krix_open_real(const char *, const char *, int, SwitchOpenArgs *)
{
	return CONN;
}

extern "C" int krix_ctlfd(KRIXCONN *)
{
	return -1;
}

extern "C" int krix_datafd(KRIXCONN *)
{
	return -1;
}

extern "C" ssize_t krix_recv(KRIXCONN *, void *, size_t, int)
{
	errno = EAGAIN;
	return -1;
}

extern "C" ssize_t krix_send(KRIXCONN *conn, const void *buf, size_t len, int flags)
{
	FUZZ_CHECK(conn == CONN);
	FUZZ_CHECK(flags == 0);
	record(&fuzz_frames, buf, len, 0);
	return ssize_t(len);
}

extern "C" int krix_close(KRIXCONN *)
{
	return 0;
}

void fuzz_bridge_init(in_addr_t group)
{
	// As the program does: one write per log line.
	setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
	vxlan_id = FUZZ_VNI;
	vxlan_addr = group;
	vxlan_port = PORT;
	vxlan_sendto = record_sendto;
	switch_conn = CONN;
	table_clock = fake_clock;
	table_init(128);
}

void fuzz_bridge_advance(unsigned secs)
{
	fake_now += secs;
}

void fuzz_bridge_next_input(unsigned secs, bool verbose_on)
{
	fake_now += secs;
	if (++inputs % SWEEP_EVERY == 0)
		fake_now += EXPIRY_SECS + 1;
	table_sweep();
	fuzz_datagrams = {};
	fuzz_frames = {};
	verbose = verbose_on;
}

// Fuzzes the switch's reading of vhost-user messages and the device that
// acts on them: the input is what a front end wrote on the socket, in
// pieces, with guest memory writes and frame exchanges between them.
//
// Every whole message must read back exactly as it was written, every
// shorter piece of it must ask for more bytes, and a malformed one must be
// refused with a documented error, after which the input is done (the
// switch closes such a connection). Requests come with the descriptors a
// front end would send: a 64 KiB memfd for each region of a memory table
// and the log, an eventfd for a ring unless the message says it has none.
// The device must answer every request that answers on its own or asks for
// an answer, and after each input it is closed and must leave no
// descriptor open.
//
// Input: records of a little-endian 16-bit length and that many bytes,
// whose first byte says what the rest is:
//   0  bytes of the socket stream
//   1  o o bytes: the guest writes bytes at byte o of its memory
//   2  b: the switch moves frames (transmit to receive), then asks for
//      kicks (b odd) or not
#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "vhost_dev.h"

namespace {

constexpr size_t MEM = 64 << 10;
constexpr size_t STREAM_MAX = VHOST_HDR_LEN + VHOST_PAYLOAD_MAX;
constexpr int BATCH = 8;
constexpr size_t STRIDE = 2048;

int memfd = -1;
int evfd = -1;
uint8_t *guest;
uint8_t frames[BATCH][STRIDE];

bool documented_error(long n)
{
	return n == -EPROTO || n == -EMSGSIZE || n == -EINVAL;
}

void check_prefixes(const uint8_t *data, size_t whole, long result)
{
	VhostMsg m;
	for (size_t k = 0; k < whole; k++) {
		long n = vhost_msg_parse(data, k, &m, false);
		FUZZ_CHECK(n == 0 || (result < 0 && n == result));
	}
}

// The descriptors a front end sends with m.
int fds_for(const VhostMsg &m, int *fds)
{
	const VhostRequestInfo *info = vhost_request_info(m.request);
	int n = 0;
	if (!info || info->fds_max == 0)
		return 0;
	if (m.request == VHOST_USER_SET_MEM_TABLE) {
		n = int(m.payload.mem.nregions);
		n = n < VHOST_FDS_MAX ? n : VHOST_FDS_MAX;
		for (int i = 0; i < n; i++)
			fds[i] = dup(memfd);
		return n;
	}
	if (m.request == VHOST_USER_SET_LOG_BASE || m.request == VHOST_USER_SET_LOG_FD) {
		fds[0] = dup(memfd);
		return 1;
	}
	if (m.payload.u64 & VHOST_VRING_NOFD)
		return 0;
	fds[0] = dup(evfd);
	return 1;
}

// Reads every whole message of the stream; false once one is refused.
bool messages(VhostDev *d, uint8_t *stream, size_t *len)
{
	size_t off = 0;
	bool ok = true;
	while (off < *len) {
		VhostMsg m, reply;
		long n = vhost_msg_parse(stream + off, *len - off, &m, false);
		if (n == 0)
			break;
		if (n < 0) {
			FUZZ_CHECK(documented_error(n));
			check_prefixes(stream + off, *len - off, n);
			ok = false;
			break;
		}
		FUZZ_CHECK(size_t(n) == VHOST_HDR_LEN + m.size && size_t(n) <= *len - off);
		uint8_t again[STREAM_MAX];
		size_t k = vhost_msg_encode(m.request, m.flags, m.payload.raw, m.size, again);
		FUZZ_CHECK(k == size_t(n) && memcmp(again, stream + off, k) == 0);
		check_prefixes(stream + off, size_t(n), n);
		int fds[VHOST_FDS_MAX];
		int nfds = fds_for(m, fds);
		bool answered = vhost_dev_handle(d, m, fds, nfds, &reply);
		const VhostRequestInfo *info = vhost_request_info(m.request);
		FUZZ_CHECK(answered == ((info && info->replies) || (m.flags & VHOST_FLAG_NEED_REPLY)));
		FUZZ_CHECK(!answered || (reply.size <= VHOST_PAYLOAD_MAX && reply.request == m.request));
		off += size_t(n);
	}
	memmove(stream, stream + off, *len - off);
	*len -= off;
	return ok;
}

void move_frames(VhostDev *d, bool kicks)
{
	size_t lens[BATCH];
	uint64_t dropped = 0, bytes = 0;
	int n = vhost_dev_take(d, &frames[0][0], STRIDE, 1526, 14, lens, BATCH, &dropped);
	FUZZ_CHECK(n >= -1 && n <= BATCH);
	struct iovec iov[BATCH];
	for (int i = 0; i < n; i++) {
		FUZZ_CHECK(lens[i] >= 14 && lens[i] <= 1526);
		iov[i] = {frames[i], lens[i]};
	}
	if (n > 0)
		FUZZ_CHECK(vhost_dev_put(d, iov, n, &dropped, &bytes) <= n);
	vhost_dev_call(d);
	vhost_dev_kicks(d, kicks);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	memfd = memfd_create("fuzz-guest", MFD_CLOEXEC);
	evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (memfd < 0 || evfd < 0 || ftruncate(memfd, MEM) < 0)
		abort();
	guest = static_cast<uint8_t *>(mmap(nullptr, MEM, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
	if (guest == MAP_FAILED)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static uint8_t stream[STREAM_MAX * 2];
	size_t len = 0;
	int lowest = fuzz_lowest_free_fd();
	VhostDev d;
	vhost_dev_init(&d, -1);
	memset(guest, 0, MEM);
	const uint8_t *rec;
	size_t n;
	bool open = true;
	while (open && fuzz_take_record(&data, &size, &rec, &n)) {
		if (n == 0)
			continue;
		switch (rec[0] % 3) {
		case 0: {
			size_t k = n - 1 < sizeof(stream) - len ? n - 1 : sizeof(stream) - len;
			memcpy(stream + len, rec + 1, k);
			len += k;
			open = messages(&d, stream, &len);
			break;
		}
		case 1:
			if (n >= 3) {
				size_t at = (size_t(rec[1]) | size_t(rec[2]) << 8) % MEM;
				size_t k = n - 3 < MEM - at ? n - 3 : MEM - at;
				memcpy(guest + at, rec + 3, k);
			}
			break;
		case 2:
			if (d.features_set)
				move_frames(&d, n > 1 && (rec[1] & 1));
			break;
		}
	}
	vhost_dev_close(&d);
	FUZZ_CHECK(fuzz_lowest_free_fd() == lowest);
	return 0;
}

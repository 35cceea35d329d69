/*
 * front.cpp: the vhost-user front end of the tests and the benchmark.
 * Guest memory: region 0 at guest address 0 holds the rings, and the
 * buffers too when there is one region; with two, the buffers live in
 * region 1 at 1 GiB, so that translation through a table of more than
 * one region is exercised by every frame.
 */
#include "front.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Buffers of the second region start at guest address 1 GiB (0x40000000), well clear of region 0,
// which starts at 0.
constexpr uint64_t REGION1_GPA = 1ull << 30;
constexpr uint32_t TX_BUF_LEN = 2048;
// In the split and indirect layouts the header sits at the start of a slot and the frame at this
// offset, so header plus frame must fit in 2048 - 64 = 1984 bytes.
constexpr size_t TX_FRAME_AT = 64; /* where a split chain's frame starts in its slot */
// Each wait for part of a reply gets up to 5 s on its own, not 5 s in all.
constexpr int REPLY_WAIT_MS = 5000;

// a must be a power of two; for example, align_up(4097, 4096) is 8192.
uint64_t align_up(uint64_t v, uint64_t a)
{
	return (v + a - 1) & ~(a - 1);
}

// The virtio event-index test, correct across 16-bit wrap: true when event lies in [old, now).
// With event 5, old 3 and now 6, 0 < 3 gives true; with event 10, 6 - 10 - 1 wraps to 65531, which
// is not below 3.
bool need_event(uint16_t event, uint16_t now, uint16_t old)
{
	return uint16_t(now - event - 1) < uint16_t(now - old);
}

// The seals keep the file from shrinking or growing under the back end's mapping; their failure is
// ignored. On a later failure the fd stays in r for front_free to close.
bool make_region(FrontRegion *r, uint64_t gpa, uint64_t size, bool sealed)
{
	r->fd = memfd_create("krix-guest", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (r->fd < 0 || ftruncate(r->fd, off_t(size)) < 0)
		return false;
	if (sealed)
		fcntl(r->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, 0);
	if (p == MAP_FAILED)
		return false;
	r->host = static_cast<uint8_t *>(p);
	r->gpa = gpa;
	r->size = size;
	return true;
}

/* A bump allocator over guest addresses, per region. */
struct Alloc {
	// For each region, the offset of the next free byte.
	uint64_t next[2];
};

// Aligns the region's offset, bumps it past len and returns the guest address. For example, next
// 4096, len 4096 and align 4096 give 4096, and next becomes 8192.
uint64_t take(Front *f, Alloc *a, int region, uint64_t len, uint64_t align)
{
	uint64_t at = align_up(a->next[region], align);
	a->next[region] = at + len;
	return f->region[region].gpa + at;
}

// Queue 0 receives and queue 1 transmits. The rings always go in region 0: descriptors at 16 bytes
// each, avail as flags, index, ring and used_event, and used as flags, index, 8-byte entries and
// avail_event. Buffers and indirect tables go in region 1 when there is one.
void lay_queue(Front *f, Alloc *a, int qi)
{
	FrontQueue &q = f->q[qi];
	uint32_t num = f->cfg.num;
	int bufs = f->cfg.regions > 1 ? 1 : 0;
	q.num = num;
	q.desc_gpa = take(f, a, 0, 16ull * num, 4096);
	q.desc = reinterpret_cast<VringDesc *>(front_gpa(f, q.desc_gpa));
	q.avail = reinterpret_cast<uint16_t *>(front_gpa(f, take(f, a, 0, 6 + 2ull * num, 64)));
	q.used = reinterpret_cast<uint16_t *>(front_gpa(f, take(f, a, 0, 6 + 8ull * num, 4096)));
	q.buf_len = qi == 0 ? f->cfg.rx_buf_len : TX_BUF_LEN;
	q.buf_gpa = take(f, a, bufs, uint64_t(q.buf_len) * num, 64);
	q.ind_gpa = take(f, a, bufs, 32ull * num, 16);
	// A split chain uses descriptors slot and slot + num/2, so only half the ring's heads can be
	// slots.
	q.slots = qi == 1 && f->cfg.tx_layout == FRONT_TX_SPLIT ? num / 2 : num;
	q.kick = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	q.call = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

bool slot_busy(const FrontQueue &q, uint32_t s)
{
	// A set bit in free marks a slot still in flight with the back end.
	return q.free[s / 32] >> (s % 32) & 1;
}

void slot_set(FrontQueue &q, uint32_t s, bool busy)
{
	if (busy)
		q.free[s / 32] |= 1u << (s % 32);
	else
		q.free[s / 32] &= ~(1u << (s % 32));
}

/* Takes back the transmit slots the back end has used. The guest asks for
 * no call when they are used: it looks when it needs a slot, and only
 * waits for a call (front_wait_tx) when none is free. */
void reclaim_tx(Front *f)
{
	FrontQueue &q = f->q[1];
	// The acquire load pairs with the back end's release of the used index, so the entries up to
	// idx are visible.
	uint16_t idx = __atomic_load_n(&q.used[1], __ATOMIC_ACQUIRE);
	while (q.last_used != idx) {
		uint32_t id;
		// Each used entry is 8 bytes, four uint16 wide: a 32-bit id, then a 32-bit length. Ids of
		// num or more are skipped.
		memcpy(&id, &q.used[2 + 4 * (q.last_used % q.num)], 4);
		if (id < q.num)
			slot_set(q, id % q.slots, false);
		q.last_used++;
	}
}

void publish_avail(FrontQueue &q, uint16_t head)
{
	q.avail[2 + q.avail_idx % q.num] = head;
	q.avail_idx++;
	// The release store puts the ring entry and its descriptors in view before the index that
	// exposes them.
	__atomic_store_n(&q.avail[1], q.avail_idx, __ATOMIC_RELEASE);
}

/* Reads exactly len bytes, waiting up to the deadline. */
int read_full(int fd, void *buf, size_t len, int timeout_ms)
{
	// The timeout applies to each poll, not to the whole read; EINTR and EAGAIN retry, and a peer
	// that closes gives -ECONNRESET.
	size_t got = 0;
	while (got < len) {
		struct pollfd p = {fd, POLLIN, 0};
		int r = poll(&p, 1, timeout_ms);
		if (r == 0)
			return -ETIMEDOUT;
		if (r < 0 && errno != EINTR)
			return -errno;
		ssize_t n = recv(fd, static_cast<uint8_t *>(buf) + got, len - got, MSG_DONTWAIT);
		if (n == 0)
			return -ECONNRESET;
		if (n < 0 && errno != EAGAIN && errno != EINTR)
			return -errno;
		if (n > 0)
			got += size_t(n);
	}
	return 0;
}

} // namespace

uint8_t *front_gpa(Front *f, uint64_t gpa)
{
	for (int i = 0; i < f->cfg.regions; i++) {
		FrontRegion &r = f->region[i];
		// Subtracting before comparing keeps gpa + size from overflowing; an address outside every
		// region gives nullptr.
		if (gpa >= r.gpa && gpa - r.gpa < r.size)
			return r.host + (gpa - r.gpa);
	}
	return nullptr;
}

/* A front end that holds nothing: every descriptor -1. */
static void front_blank(Front *f)
{
	*f = Front{};
	// After the value reset every descriptor is set to -1, so that front_free closes only what was
	// opened.
	f->sock = f->listen_fd = -1;
	f->region[0].fd = f->region[1].fd = -1;
	for (FrontQueue &q : f->q)
		q.kick = q.call = -1;
}

bool front_init(Front *f, const FrontCfg &cfg)
{
	front_blank(f);
	f->cfg = cfg;
	/* Room for both rings and every buffer, whatever the ring size. */
	uint64_t need = 2 * (align_up(16ull * cfg.num, 4096) + align_up(8ull * cfg.num + 6, 4096) +
			     4096 + 2048ull * cfg.num + std::max(cfg.rx_buf_len, TX_BUF_LEN) * uint64_t(cfg.num) +
			     32ull * cfg.num);
	// The region is at least region_size, rounded up to 1 MiB. With num 256 and 2048-byte receive
	// buffers, need is 2 * 1069056 = 2138112, so each region is 3 MiB.
	uint64_t size = std::max<uint64_t>(cfg.region_size, align_up(need, 1 << 20));
	for (int i = 0; i < cfg.regions; i++)
		if (!make_region(&f->region[i], i ? REGION1_GPA : 0, size, cfg.sealed))
			return false;
	// Both regions start handing out at 4096.
	Alloc a = {{4096, 4096}}; /* guest address 0 is never handed out */
	lay_queue(f, &a, 0);
	lay_queue(f, &a, 1);
	// Every receive descriptor starts out freed, so the first front_refill posts all num buffers.
	for (uint32_t i = 0; i < cfg.num; i++)
		f->q[0].freed[i] = uint16_t(i);
	/* The transmit ring asks for no calls until it waits for room. */
	f->q[1].avail[0] = VRING_AVAIL_F_NO_INTERRUPT;
	// used_event set to 0xffff holds off calls until the used index wraps, for a back end that
	// goes by the event index rather than the flag.
	f->q[1].avail[2 + cfg.num] = 0xffff;
	f->q[0].nfreed = cfg.num;
	return true;
}

void front_free(Front *f)
{
	// The socket is closed first, then eventfds and memory, and then the front is blanked so that
	// it can be set up again.
	front_disconnect(f);
	if (f->listen_fd >= 0)
		close(f->listen_fd);
	for (FrontQueue &q : f->q) {
		if (q.kick >= 0)
			close(q.kick);
		if (q.call >= 0)
			close(q.call);
	}
	for (int i = 0; i < f->cfg.regions; i++) {
		if (f->region[i].host)
			munmap(f->region[i].host, f->region[i].size);
		if (f->region[i].fd >= 0)
			close(f->region[i].fd);
	}
	front_blank(f);
}

bool front_renew(Front *f)
{
	// front_free closes the socket and listener, so they are hidden as -1 for its duration and put
	// back afterwards. The memory and rings are new; the connection is kept.
	FrontCfg cfg = f->cfg;
	int sock = f->sock, listen_fd = f->listen_fd;
	f->sock = f->listen_fd = -1;
	front_free(f);
	bool ok = front_init(f, cfg);
	f->sock = sock;
	f->listen_fd = listen_fd;
	return ok;
}

static int unix_addr(const char *path, sockaddr_un *sa)
{
	*sa = sockaddr_un{};
	sa->sun_family = AF_UNIX;
	// The path must fit along with its terminating NUL.
	if (strlen(path) >= sizeof(sa->sun_path))
		return -ENAMETOOLONG;
	strcpy(sa->sun_path, path);
	return 0;
}

int front_connect(Front *f, const char *path)
{
	sockaddr_un sa;
	if (int err = unix_addr(path, &sa))
		return err;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
		int err = -errno;
		close(fd);
		return err;
	}
	f->sock = fd;
	return 0;
}

int front_listen(Front *f, const char *path)
{
	sockaddr_un sa;
	if (int err = unix_addr(path, &sa))
		return err;
	// A leftover socket file would make bind fail, so it is removed first; the backlog is one
	// connection.
	unlink(path);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 || listen(fd, 1) < 0) {
		int err = -errno;
		close(fd);
		return err;
	}
	f->listen_fd = fd;
	return 0;
}

int front_accept(Front *f, int timeout_ms)
{
	struct pollfd p = {f->listen_fd, POLLIN, 0};
	// A poll error is reported as -ETIMEDOUT as well.
	if (poll(&p, 1, timeout_ms) <= 0)
		return -ETIMEDOUT;
	int fd = accept4(f->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0)
		return -errno;
	f->sock = fd;
	return 0;
}

void front_disconnect(Front *f)
{
	if (f->sock >= 0)
		close(f->sock);
	f->sock = -1;
}

// Sends one message with any fds as a single SCM_RIGHTS block, then reads a reply when asked to,
// or when the request is one that always replies. The header is read first to learn the payload
// size. For a request that only acknowledges, a nonzero u64 in the reply is a refusal and gives
// -EREMOTEIO.
int front_request(Front *f, uint32_t request, const void *payload, size_t len, const int *fds,
		  int nfds, bool need_reply, VhostMsg *reply)
{
	uint8_t out[VHOST_HDR_LEN + VHOST_PAYLOAD_MAX];
	uint32_t flags = VHOST_VERSION | (need_reply ? VHOST_FLAG_NEED_REPLY : 0);
	size_t n = vhost_msg_encode(request, flags, payload, len, out);
	iovec iov = {out, n};
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * VHOST_FDS_MAX)];
	msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	if (nfds > 0) {
		mh.msg_control = cbuf;
		mh.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(nfds));
		cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(nfds));
		memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(nfds));
	}
	// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; any short or failed send
	// counts as a reset.
	if (sendmsg(f->sock, &mh, MSG_NOSIGNAL) != ssize_t(n))
		return -ECONNRESET;
	const VhostRequestInfo *info = vhost_request_info(request);
	if (!need_reply && !(info && info->replies))
		return 0;
	uint8_t in[VHOST_HDR_LEN + VHOST_PAYLOAD_MAX];
	VhostMsg local;
	VhostMsg *r = reply ? reply : &local;
	if (int err = read_full(f->sock, in, VHOST_HDR_LEN, REPLY_WAIT_MS))
		return err;
	uint32_t size;
	// The payload size follows the 32-bit request and flags words; it is bounded before anything
	// is read into in.
	memcpy(&size, in + 8, 4);
	if (size > VHOST_PAYLOAD_MAX)
		return -EPROTO;
	if (int err = read_full(f->sock, in + VHOST_HDR_LEN, size, REPLY_WAIT_MS))
		return err;
	if (vhost_msg_parse(in, VHOST_HDR_LEN + size, r, true) <= 0 || r->request != request)
		return -EPROTO;
	if (!(info && info->replies) && r->payload.u64 != 0)
		return -EREMOTEIO;
	return 0;
}

/* Whether set-up requests ask for an acknowledgement. */
static bool acks(const Front *f)
{
	return f->protocol >> VHOST_USER_PROTOCOL_F_REPLY_ACK & 1;
}

int front_send_mem_table(Front *f)
{
	VhostMemTable t = {};
	int fds[2];
	t.nregions = uint32_t(f->cfg.regions);
	// Each region is sent as gpa, size, the front's own mapping address as the user address, and
	// mmap offset 0, with its fd in the same order.
	for (int i = 0; i < f->cfg.regions; i++) {
		const FrontRegion &r = f->region[i];
		t.regions[i] = {r.gpa, r.size, reinterpret_cast<uint64_t>(r.host), 0};
		fds[i] = r.fd;
	}
	return front_request(f, VHOST_USER_SET_MEM_TABLE, &t, 8 + 32 * size_t(t.nregions), fds,
			     f->cfg.regions, acks(f), nullptr);
}

int front_setup_ring(Front *f, int qi, uint16_t base)
{
	FrontQueue &q = f->q[qi];
	uint32_t i = uint32_t(qi);
	// The addresses sent are the front's host pointers, which the back end maps through the user
	// addresses of the memory table.
	VhostVringState num = {i, q.num}, st = {i, base}, on = {i, 1};
	VhostVringAddr addr = {i, 0, reinterpret_cast<uint64_t>(q.desc), reinterpret_cast<uint64_t>(q.used),
			       reinterpret_cast<uint64_t>(q.avail), 0};
	uint64_t idx = i;
	int err;
	if ((err = front_request(f, VHOST_USER_SET_VRING_NUM, &num, 8, nullptr, 0, acks(f), nullptr)) ||
	    (err = front_request(f, VHOST_USER_SET_VRING_BASE, &st, 8, nullptr, 0, acks(f), nullptr)) ||
	    (err = front_request(f, VHOST_USER_SET_VRING_ADDR, &addr, sizeof(addr), nullptr, 0, acks(f),
				 nullptr)) ||
	    (err = front_request(f, VHOST_USER_SET_VRING_KICK, &idx, 8, &q.kick, 1, acks(f), nullptr)) ||
	    (err = front_request(f, VHOST_USER_SET_VRING_CALL, &idx, 8, &q.call, 1, acks(f), nullptr)))
		return err;
	// Rings start disabled only when protocol features were negotiated, so only then are they
	// enabled.
	if (f->features >> VHOST_USER_F_PROTOCOL_FEATURES & 1)
		return front_request(f, VHOST_USER_SET_VRING_ENABLE, &on, 8, nullptr, 0, acks(f), nullptr);
	return 0;
}

int front_stop_ring(Front *f, int qi, uint16_t *base)
{
	VhostVringState st = {uint32_t(qi), 0};
	VhostMsg reply;
	int err = front_request(f, VHOST_USER_GET_VRING_BASE, &st, 8, nullptr, 0, false, &reply);
	// The back end's reply carries the index it would have used next, which front_setup_ring can
	// later restore.
	if (err == 0)
		*base = uint16_t(reply.payload.state.num);
	return err;
}

int front_handshake(Front *f)
{
	VhostMsg reply;
	int err = front_request(f, VHOST_USER_GET_FEATURES, nullptr, 0, nullptr, 0, false, &reply);
	if (err)
		return err;
	uint64_t offered = reply.payload.u64;
	uint64_t want = 1ull << VIRTIO_F_VERSION_1 |
			uint64_t(f->cfg.mergeable) << VIRTIO_NET_F_MRG_RXBUF |
			uint64_t(f->cfg.event_idx) << VIRTIO_RING_F_EVENT_IDX |
			uint64_t(f->cfg.indirect) << VIRTIO_RING_F_INDIRECT_DESC |
			uint64_t(f->cfg.protocol) << VHOST_USER_F_PROTOCOL_FEATURES;
	f->protocol = 0;
	// Before SET_PROTOCOL_FEATURES, acks() is false, so the earlier requests never ask for an
	// acknowledgement.
	if (f->cfg.protocol && (offered >> VHOST_USER_F_PROTOCOL_FEATURES & 1)) {
		if ((err = front_request(f, VHOST_USER_GET_PROTOCOL_FEATURES, nullptr, 0, nullptr, 0,
					 false, &reply)))
			return err;
		// Of the protocol features offered, only REPLY_ACK is taken.
		uint64_t p = reply.payload.u64 & (1ull << VHOST_USER_PROTOCOL_F_REPLY_ACK);
		if ((err = front_request(f, VHOST_USER_SET_PROTOCOL_FEATURES, &p, 8, nullptr, 0, false,
					 nullptr)))
			return err;
		f->protocol = p;
	}
	if ((err = front_request(f, VHOST_USER_SET_OWNER, nullptr, 0, nullptr, 0, acks(f), nullptr)))
		return err;
	// Only features both sides have are set; a back end without event index makes the front fall
	// back to the ring flags.
	f->features = offered & want;
	if ((err = front_request(f, VHOST_USER_SET_FEATURES, &f->features, 8, nullptr, 0, acks(f),
				 nullptr)))
		return err;
	if ((err = front_send_mem_table(f)))
		return err;
	/* A back end that comes back starts where the rings were used up to. */
	for (int q = 0; q < 2; q++)
		if ((err = front_setup_ring(f, q, __atomic_load_n(&f->q[q].used[1], __ATOMIC_ACQUIRE))))
			return err;
	return 0;
}

void front_kick(Front *f)
{
	FrontQueue &q = f->q[1];
	// The full fence orders the avail index store before the read of avail_event or of the used
	// flags, so that a back end going to sleep cannot be missed.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	bool kick;
	if (f->features >> VIRTIO_RING_F_EVENT_IDX & 1) {
		// avail_event sits just after the num used entries, at uint16 index 2 + 4 * num.
		uint16_t event = __atomic_load_n(&q.used[2 + 4 * q.num], __ATOMIC_RELAXED);
		kick = need_event(event, q.avail_idx, q.kicked);
		q.kicked = q.avail_idx;
	} else {
		kick = !(__atomic_load_n(&q.used[0], __ATOMIC_RELAXED) & VRING_USED_F_NO_NOTIFY);
	}
	if (kick) {
		uint64_t one = 1;
		ssize_t w = write(q.kick, &one, sizeof(one));
		(void)w;
		f->kicks++;
	}
}

int front_send(Front *f, const uint8_t *frame, size_t len, bool kick)
{
	FrontQueue &q = f->q[1];
	// Slots are taken in ring order; reclaiming happens only when the next one is still busy.
	uint32_t slot = q.avail_idx % q.slots;
	if (slot_busy(q, slot))
		reclaim_tx(f);
	if (slot_busy(q, slot))
		return -ENOSPC;
	// The bound is the split layout's, but it is applied to every layout.
	if (len + VQ_NET_HDR_LEN > TX_BUF_LEN - TX_FRAME_AT)
		return -EMSGSIZE;
	uint64_t buf = q.buf_gpa + uint64_t(slot) * q.buf_len;
	uint8_t *p = front_gpa(f, buf);
	// An all-zero virtio-net header asks for no offloads.
	memset(p, 0, VQ_NET_HDR_LEN);
	uint16_t head = uint16_t(slot);
	switch (f->cfg.tx_layout) {
	case FRONT_TX_FLAT:
		memcpy(p + VQ_NET_HDR_LEN, frame, len);
		q.desc[slot] = {buf, uint32_t(VQ_NET_HDR_LEN + len), 0, 0};
		break;
	case FRONT_TX_SPLIT: {
		uint16_t second = uint16_t(slot + q.num / 2);
		memcpy(p + TX_FRAME_AT, frame, len);
		q.desc[slot] = {buf, uint32_t(VQ_NET_HDR_LEN), VRING_DESC_F_NEXT, second};
		q.desc[second] = {buf + TX_FRAME_AT, uint32_t(len), 0, 0};
		break;
	}
	case FRONT_TX_INDIRECT: {
		uint64_t table = q.ind_gpa + 32ull * slot;
		VringDesc *t = reinterpret_cast<VringDesc *>(front_gpa(f, table));
		memcpy(p + TX_FRAME_AT, frame, len);
		t[0] = {buf, uint32_t(VQ_NET_HDR_LEN), VRING_DESC_F_NEXT, 1};
		t[1] = {buf + TX_FRAME_AT, uint32_t(len), 0, 0};
		// The ring descriptor points at a two-entry table of 32 bytes, and the table chains header
		// and frame.
		q.desc[slot] = {table, 32, VRING_DESC_F_INDIRECT, 0};
		break;
	}
	}
	slot_set(q, slot, true);
	publish_avail(q, head);
	f->sent++;
	if (kick)
		front_kick(f);
	return 0;
}

void front_refill(Front *f)
{
	FrontQueue &q = f->q[0];
	uint16_t old = q.avail_idx;
	for (uint32_t i = 0; i < q.nfreed; i++) {
		uint16_t s = q.freed[i];
		// Each freed buffer is posted whole and device-writable; the new index is published once,
		// after all of them.
		q.desc[s] = {q.buf_gpa + uint64_t(s) * q.buf_len, q.buf_len, VRING_DESC_F_WRITE, 0};
		q.avail[2 + q.avail_idx % q.num] = s;
		q.avail_idx++;
	}
	q.nfreed = 0;
	__atomic_store_n(&q.avail[1], q.avail_idx, __ATOMIC_RELEASE);
	if (q.avail_idx == old)
		return;
	/* A back end waiting for buffers asks for a kick, as a driver's
	 * would get: by the event index, or else by the used ring's flags. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	bool kick;
	// Passing old as the previous index asks whether the back end's avail_event falls among the
	// buffers just posted.
	if (f->features >> VIRTIO_RING_F_EVENT_IDX & 1)
		kick = need_event(__atomic_load_n(&q.used[2 + 4 * q.num], __ATOMIC_RELAXED), q.avail_idx, old);
	else
		kick = !(__atomic_load_n(&q.used[0], __ATOMIC_RELAXED) & VRING_USED_F_NO_NOTIFY);
	if (kick) {
		uint64_t one = 1;
		ssize_t w = write(q.kick, &one, sizeof(one));
		(void)w;
	}
}

long front_recv(Front *f, uint8_t *buf, size_t cap, int timeout_ms)
{
	FrontQueue &q = f->q[0];
	bool event = f->features >> VIRTIO_RING_F_EVENT_IDX & 1;
	for (;;) {
		uint16_t idx = __atomic_load_n(&q.used[1], __ATOMIC_ACQUIRE);
		if (idx != q.last_used)
			break;
		// With event index, setting used_event to last_used asks for a call on the very next
		// entry. The fence and the second look catch an entry used before the request was seen.
		if (event)
			__atomic_store_n(&q.avail[2 + q.num], q.last_used, __ATOMIC_RELAXED);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (__atomic_load_n(&q.used[1], __ATOMIC_ACQUIRE) != q.last_used)
			continue;
		struct pollfd p = {q.call, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return -1;
		// The read clears the call eventfd so the next poll waits again.
		uint64_t v;
		ssize_t r = read(q.call, &v, sizeof(v));
		(void)r;
	}
	/* One frame: one used entry, or num_buffers of them when merged. */
	size_t got = 0;
	uint16_t want = 1;
	for (uint16_t k = 0; k < want; k++) {
		uint16_t idx = __atomic_load_n(&q.used[1], __ATOMIC_ACQUIRE);
		if (q.last_used == idx)
			return -1;
		uint32_t id, len;
		memcpy(&id, &q.used[2 + 4 * (q.last_used % q.num)], 4);
		memcpy(&len, &q.used[2 + 4 * (q.last_used % q.num) + 2], 4);
		q.last_used++;
		// A bad id, an overlong length or a full freed list gives -1 after last_used has moved
		// past the entry.
		if (id >= q.num || len > q.buf_len || q.nfreed == q.num)
			return -1;
		q.freed[q.nfreed++] = uint16_t(id);
		const uint8_t *p = front_gpa(f, q.buf_gpa + uint64_t(id) * q.buf_len);
		size_t skip = 0;
		if (k == 0) {
			if (len < VQ_NET_HDR_LEN)
				return -1;
			if (f->features >> VIRTIO_NET_F_MRG_RXBUF & 1)
				memcpy(&want, p + VQ_NET_HDR_NUM_BUFFERS, 2);
			skip = VQ_NET_HDR_LEN;
		}
		// Anything beyond cap is dropped, and the result counts only the bytes copied.
		size_t n = std::min<size_t>(len - skip, cap - got);
		memcpy(buf + got, p + skip, n);
		got += n;
	}
	f->received++;
	return long(got);
}

int front_wait_tx(Front *f, int timeout_ms)
{
	FrontQueue &q = f->q[1];
	bool event = f->features >> VIRTIO_RING_F_EVENT_IDX & 1;
	/* Asks for a call once three quarters of what is in flight has been
	 * used, as a guest's driver does when its transmit ring fills: a call
	 * for every used entry would wake it for a handful of slots at a
	 * time. Then it looks once more, as the call may have come before the
	 * request was seen. */
	if (event)
		__atomic_store_n(&q.avail[2 + q.num],
				 uint16_t(q.last_used + uint16_t(q.avail_idx - q.last_used) * 3 / 4),
				 __ATOMIC_RELAXED);
	else
		__atomic_store_n(&q.avail[0], uint16_t(0), __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	reclaim_tx(f);
	int r = 0;
	if (slot_busy(q, q.avail_idx % q.slots)) {
		struct pollfd p = {q.call, POLLIN, 0};
		r = poll(&p, 1, timeout_ms) == 1 ? 0 : -ETIMEDOUT;
		uint64_t v;
		ssize_t n = read(q.call, &v, sizeof(v));
		(void)n;
	}
	// Calls are switched back off: used_event just behind last_used is not reached until the index
	// wraps, and otherwise the flag is restored.
	if (event)
		__atomic_store_n(&q.avail[2 + q.num], uint16_t(q.last_used - 1), __ATOMIC_RELAXED);
	else
		__atomic_store_n(&q.avail[0], VRING_AVAIL_F_NO_INTERRUPT, __ATOMIC_RELAXED);
	return r;
}

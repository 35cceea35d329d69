/*
 * vhost_dev.cpp: the vhost-user conversation and the frame path of one
 * device. Messages are read header first and payload second, each read no
 * longer than what is due, so that the descriptors sent with a message are
 * never mistaken for the next one's. A request the device refuses is
 * answered as failed when the front end asked for an answer, and logged;
 * only a message that cannot be read at all ends the connection.
 */
#include "vhost_dev.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void close_fd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

void ring_clear(VhostRing *r)
{
	close_fd(&r->kick);
	close_fd(&r->call);
	close_fd(&r->err);
	*r = VhostRing{};
	r->kick = r->call = r->err = -1;
}

void dev_fail(VhostDev *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_fail(VhostDev *d, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(d->why, sizeof(d->why), fmt, ap);
	va_end(ap);
	d->failed = true;
}

/* Lays ring q out in guest memory once its size, addresses and memory are
 * all known; a layout that does not fit marks the ring broken. The indexes
 * a remapped ring already had are kept. */
void ring_layout(VhostDev *d, int q, bool keep)
{
	VhostRing *r = &d->ring[q];
	if (!r->addr_set || r->num == 0 || d->mem.n == 0)
		return;
	VhostVq old = r->vq;
	int err = vq_setup(&r->vq, d->mem, r->num, r->addr.desc, r->addr.avail, r->addr.used,
			   r->base);
	if (err) {
		r->vq.num = 0;
		vq_break(&r->vq, "ring %d is not inside guest memory", q);
		return;
	}
	if (keep && old.num == r->num) {
		r->vq.last_avail = r->vq.avail_seen = old.last_avail;
		r->vq.used_idx = old.used_idx;
		r->vq.published = old.published;
		r->vq.signalled = old.signalled;
		r->vq.signalled_valid = old.signalled_valid;
		r->vq.broken = old.broken;
		memcpy(r->vq.why, old.why, sizeof(old.why));
	}
	r->vq.event_idx = d->features >> VIRTIO_RING_F_EVENT_IDX & 1;
	r->vq.indirect = d->features >> VIRTIO_RING_F_INDIRECT_DESC & 1;
	/* The switch never waits for receive buffers (a frame that finds none
	 * is dropped), so a guest refilling its receive ring need not kick. */
	if (q == VHOST_RXQ)
		vq_kicks(&r->vq, false);
}

int set_features(VhostDev *d, uint64_t f)
{
	if (f & ~VHOST_FEATURES) {
		log_line(LOG_WARNING, "vhost: front end set features 0x%llx not offered",
			 static_cast<unsigned long long>(f & ~VHOST_FEATURES));
		return -EINVAL;
	}
	if (!(f >> VIRTIO_F_VERSION_1 & 1)) {
		log_line(LOG_WARNING, "vhost: front end did not accept VIRTIO_F_VERSION_1, which is required");
		return -EINVAL;
	}
	d->features = f;
	d->features_set = true;
	for (int q = 0; q < VHOST_QUEUES; q++) {
		d->ring[q].vq.event_idx = f >> VIRTIO_RING_F_EVENT_IDX & 1;
		d->ring[q].vq.indirect = f >> VIRTIO_RING_F_INDIRECT_DESC & 1;
		/* Without protocol features a ring is enabled as it starts. */
		if (!(f >> VHOST_USER_F_PROTOCOL_FEATURES & 1))
			d->ring[q].enabled = true;
	}
	return 0;
}

/* A new table keeps the rings where they were, indexes and all. After
 * memory was lost, though, the indexes mean nothing (the rings read as
 * zeros since), so the rings wait, neither laid out nor broken, for the
 * front end to set them up again, as it does for a guest that restarts. */
int set_mem_table(VhostDev *d, const VhostMemTable &t, int *fds, int nfds)
{
	bool lost = vhost_dev_mem_lost(d);
	int err = vhost_mem_map(&d->mem, t, fds, nfds);
	if (err)
		return err;
	d->mem_lost = false;
	for (int q = 0; q < VHOST_QUEUES; q++) {
		if (lost)
			d->ring[q].vq = VhostVq{};
		else
			ring_layout(d, q, true);
	}
	return 0;
}

VhostRing *ring_of(VhostDev *d, uint32_t index)
{
	return index < VHOST_QUEUES ? &d->ring[index] : nullptr;
}

/* SET_VRING_KICK, _CALL and _ERR: a descriptor for ring index, or none. */
int set_ring_fd(VhostDev *d, uint32_t request, uint64_t v, int *fds, int nfds)
{
	VhostRing *r = ring_of(d, uint32_t(v & VHOST_VRING_INDEX_MASK));
	bool nofd = v & VHOST_VRING_NOFD;
	if (!r || nofd != (nfds == 0))
		return -EINVAL;
	/* A ring without a doorbell would have to be polled for ever; the
	 * switch offers no feature that lets a front end ask for that. */
	if (nofd && request == VHOST_USER_SET_VRING_KICK)
		return -EINVAL;
	int fd = nofd ? -1 : fds[0];
	fds[0] = -1;
	if (request == VHOST_USER_SET_VRING_KICK) {
		close_fd(&r->kick);
		r->kick = fd;
		r->started = true;
	} else if (request == VHOST_USER_SET_VRING_CALL) {
		close_fd(&r->call);
		r->call = fd;
	} else {
		close_fd(&r->err);
		r->err = fd;
	}
	return 0;
}

/* GET_VRING_BASE stops the ring and tells where it stopped. */
int get_ring_base(VhostDev *d, const VhostVringState &s, VhostMsg *reply)
{
	VhostRing *r = ring_of(d, s.index);
	if (!r)
		return -EINVAL;
	uint16_t base = r->vq.num ? r->vq.last_avail : r->base;
	r->started = false;
	close_fd(&r->kick);
	r->base = base;
	reply->payload.state = {s.index, base};
	reply->size = sizeof(VhostVringState);
	return 0;
}

int set_ring_state(VhostDev *d, uint32_t request, const VhostVringState &s)
{
	VhostRing *r = ring_of(d, s.index);
	if (!r)
		return -EINVAL;
	switch (request) {
	case VHOST_USER_SET_VRING_NUM:
		if (s.num == 0 || s.num > VQ_NUM_MAX || (s.num & (s.num - 1)))
			return -EINVAL;
		r->num = s.num;
		return 0;
	case VHOST_USER_SET_VRING_BASE:
		if (s.num > 0xffff)
			return -EINVAL;
		r->base = uint16_t(s.num);
		r->vq.num = 0;
		ring_layout(d, int(s.index), false);
		return 0;
	case VHOST_USER_SET_VRING_ENABLE:
		r->enabled = s.num != 0;
		return 0;
	}
	return -EINVAL;
}

int set_ring_addr(VhostDev *d, const VhostVringAddr &a)
{
	VhostRing *r = ring_of(d, a.index);
	if (!r)
		return -EINVAL;
	r->addr = a;
	r->addr_set = true;
	ring_layout(d, int(a.index), false);
	return r->vq.broken ? -EINVAL : 0;
}

/* Acts on a request that has no answer of its own; 0 or a negative errno. */
int handle_set(VhostDev *d, const VhostMsg &m, int *fds, int nfds)
{
	switch (m.request) {
	case VHOST_USER_SET_FEATURES:
		return set_features(d, m.payload.u64);
	case VHOST_USER_SET_PROTOCOL_FEATURES:
		if (m.payload.u64 & ~VHOST_PROTOCOL_FEATURES)
			return -EINVAL;
		d->protocol = m.payload.u64;
		return 0;
	case VHOST_USER_SET_OWNER:
		return 0;
	case VHOST_USER_RESET_OWNER:
		vhost_dev_reset(d);
		return 0;
	case VHOST_USER_SET_MEM_TABLE:
		return set_mem_table(d, m.payload.mem, fds, nfds);
	case VHOST_USER_SET_VRING_NUM:
	case VHOST_USER_SET_VRING_BASE:
	case VHOST_USER_SET_VRING_ENABLE:
		return set_ring_state(d, m.request, m.payload.state);
	case VHOST_USER_SET_VRING_ADDR:
		return set_ring_addr(d, m.payload.addr);
	case VHOST_USER_SET_VRING_KICK:
	case VHOST_USER_SET_VRING_CALL:
	case VHOST_USER_SET_VRING_ERR:
		return set_ring_fd(d, m.request, m.payload.u64, fds, nfds);
	}
	return -EOPNOTSUPP;
}

/* Sends an answer whole; a front end that does not read its answers is
 * given up on. */
bool send_reply(VhostDev *d, const VhostMsg &reply)
{
	uint8_t out[VHOST_HDR_LEN + VHOST_PAYLOAD_MAX];
	size_t n = vhost_msg_encode(reply.request, reply.flags, reply.payload.raw, reply.size, out);
	ssize_t w = send(d->sock, out, n, MSG_NOSIGNAL | MSG_DONTWAIT);
	if (w != ssize_t(n)) {
		dev_fail(d, "answer not sent: %s", w < 0 ? strerror(errno) : "short write");
		return false;
	}
	return true;
}

void take_fds(VhostDev *d, struct msghdr *mh)
{
	for (cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		const uint8_t *p = CMSG_DATA(c);
		for (size_t i = 0; i < n; i++) {
			int fd;
			memcpy(&fd, p + i * sizeof(int), sizeof(int));
			if (d->nfds < VHOST_FDS_MAX)
				d->fds[d->nfds++] = fd;
			else
				close(fd);
		}
	}
	if (mh->msg_flags & MSG_CTRUNC)
		dev_fail(d, "more descriptors than any message carries");
}

/* Acts on the whole message in d->in. */
void dispatch(VhostDev *d, size_t len)
{
	VhostMsg m, reply;
	long n = vhost_msg_parse(d->in, len, &m, false);
	if (n <= 0) {
		dev_fail(d, "unreadable message: %s", n < 0 ? strerror(int(-n)) : "short");
		return;
	}
	int nfds = d->nfds;
	d->nfds = 0;
	if (vhost_dev_handle(d, m, d->fds, nfds, &reply))
		send_reply(d, reply);
}

} // namespace

void vhost_dev_init(VhostDev *d, int sock)
{
	*d = VhostDev{};
	d->sock = sock;
	for (VhostRing &r : d->ring)
		r.kick = r.call = r.err = -1;
}

void vhost_dev_reset(VhostDev *d)
{
	for (VhostRing &r : d->ring)
		ring_clear(&r);
	vhost_mem_unmap(&d->mem);
	d->mem_lost = false;
	d->features = d->protocol = 0;
	d->features_set = false;
}

void vhost_dev_close(VhostDev *d)
{
	vhost_dev_reset(d);
	for (int i = 0; i < d->nfds; i++)
		close(d->fds[i]);
	d->nfds = 0;
	close_fd(&d->sock);
}

bool vhost_dev_handle(VhostDev *d, const VhostMsg &m, int *fds, int nfds, VhostMsg *reply)
{
	char name[32];
	const VhostRequestInfo *info = vhost_request_info(m.request);
	int err = 0;
	bool own = false;

	*reply = VhostMsg{};
	reply->request = m.request;
	reply->flags = VHOST_VERSION | VHOST_FLAG_REPLY;
	if (!info || nfds > info->fds_max) {
		err = info ? -EINVAL : -EOPNOTSUPP;
	} else {
		own = info->replies;
		switch (m.request) {
		case VHOST_USER_GET_FEATURES:
			reply->payload.u64 = VHOST_FEATURES;
			reply->size = 8;
			break;
		case VHOST_USER_GET_PROTOCOL_FEATURES:
			reply->payload.u64 = VHOST_PROTOCOL_FEATURES;
			reply->size = 8;
			break;
		case VHOST_USER_GET_QUEUE_NUM:
			reply->payload.u64 = 1;
			reply->size = 8;
			break;
		case VHOST_USER_GET_VRING_BASE:
			err = get_ring_base(d, m.payload.state, reply);
			if (err) {
				/* An answer is due all the same; ~0 is no ring state. */
				reply->payload.state = {m.payload.state.index, ~0u};
				reply->size = sizeof(VhostVringState);
			}
			break;
		default:
			err = handle_set(d, m, fds, nfds);
			break;
		}
	}
	/* Whatever the request did not keep is closed here. */
	for (int i = 0; i < nfds; i++)
		if (fds[i] >= 0)
			close(fds[i]);
	if (err)
		log_line(LOG_WARNING, "vhost: %s refused: %s",
			 vhost_request_name(m.request, name, sizeof(name)), strerror(-err));
	if (own)
		return true;
	if (!(m.flags & VHOST_FLAG_NEED_REPLY))
		return false;
	reply->payload.u64 = err ? 1 : 0;
	reply->size = 8;
	return true;
}

int vhost_dev_read(VhostDev *d)
{
	for (int rounds = 0; rounds < 64 && !d->failed; rounds++) {
		size_t want = VHOST_HDR_LEN - d->in_len;
		if (d->in_len >= VHOST_HDR_LEN) {
			uint32_t size;
			memcpy(&size, d->in + 8, 4);
			if (size > VHOST_PAYLOAD_MAX) {
				dev_fail(d, "message of %u bytes", size);
				break;
			}
			want = VHOST_HDR_LEN + size - d->in_len;
		}
		if (want == 0) {
			dispatch(d, d->in_len);
			d->in_len = 0;
			continue;
		}
		alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * VHOST_FDS_MAX)];
		iovec iov = {d->in + d->in_len, want};
		msghdr mh = {};
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		ssize_t n = recvmsg(d->sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
				return 0;
			dev_fail(d, "read: %s", strerror(errno));
			break;
		}
		if (n == 0) {
			dev_fail(d, "front end closed the connection");
			break;
		}
		take_fds(d, &mh);
		d->in_len += size_t(n);
	}
	return d->failed ? -1 : 0;
}

bool vhost_dev_live(const VhostDev *d, int q)
{
	const VhostRing &r = d->ring[q];
	return d->features_set && r.started && r.enabled && r.vq.num && !r.vq.broken;
}

bool vhost_dev_broken(const VhostDev *d)
{
	return d->ring[VHOST_RXQ].vq.broken || d->ring[VHOST_TXQ].vq.broken;
}

bool vhost_dev_mem_lost(const VhostDev *d)
{
	return d->mem_lost || vhost_mem_lost(d->mem);
}

namespace {

/* The used entries go out at once, for a guest that polls; the call
 * waits for vhost_dev_call. */
void tell_guest(VhostRing *r)
{
	if (vq_publish(&r->vq))
		r->call_due = true;
}

/* Tells the front end, once, that a ring broke. */
int ring_broke(VhostRing *r)
{
	if (r->err >= 0) {
		uint64_t one = 1;
		ssize_t w = write(r->err, &one, sizeof(one));
		(void)w;
		close_fd(&r->err);
	}
	return -1;
}

/*
 * Guest memory the front end shrank under the switch reads as zeros from
 * the fault on (vhost_fault), so whatever a ring walk found after it is
 * not the guest's. Both rings break then, whatever else they read there,
 * and the port stops as for any broken ring. True when memory was lost.
 */
bool mem_lost(VhostDev *d)
{
	if (!d->mem_lost && !vhost_mem_lost(d->mem))
		return false;
	if (!d->mem_lost)
		for (VhostRing &r : d->ring)
			vq_break(&r.vq, "the front end shrank guest memory under it");
	d->mem_lost = true;
	return true;
}

} // namespace

int vhost_dev_take(VhostDev *d, uint8_t *base, size_t stride, size_t cap, size_t min,
		   size_t *lens, int max, uint64_t *dropped)
{
	VhostRing *r = &d->ring[VHOST_TXQ];
	int got = 0;
	if (!vhost_dev_live(d, VHOST_TXQ))
		return mem_lost(d) || r->vq.broken ? -1 : 0;
	while (got < max) {
		int res = vq_pop_tx(&r->vq, d->mem, base + size_t(got) * stride, cap, min, &lens[got]);
		if (res == VQ_EMPTY)
			break;
		if (res == VQ_BROKEN)
			return ring_broke(r);
		if (res == VQ_DROP)
			(*dropped)++;
		else
			got++;
	}
	/* Frames copied out of memory that was lost meanwhile are zeros, in
	 * part or whole, and go nowhere. */
	if (mem_lost(d))
		return ring_broke(r);
	tell_guest(r);
	return got;
}

bool vhost_dev_waiting(VhostDev *d)
{
	VhostRing *r = &d->ring[VHOST_TXQ];
	return vhost_dev_live(d, VHOST_TXQ) && vq_pending(&r->vq) != 0;
}

int vhost_dev_put(VhostDev *d, const struct iovec *iov, int n, uint64_t *dropped, uint64_t *bytes,
		  uint32_t *skipped)
{
	VhostRing *r = &d->ring[VHOST_RXQ];
	bool merge = d->features >> VIRTIO_NET_F_MRG_RXBUF & 1;
	int put = 0;
	if (!vhost_dev_live(d, VHOST_RXQ)) {
		*dropped += uint64_t(n);
		return mem_lost(d) || r->vq.broken ? -1 : 0;
	}
	for (int i = 0; i < n; i++) {
		int res = vq_push_rx(&r->vq, d->mem, static_cast<const uint8_t *>(iov[i].iov_base),
				     iov[i].iov_len, merge);
		if (res == VQ_BROKEN)
			return ring_broke(r);
		if (res == VQ_OK) {
			put++;
			*bytes += iov[i].iov_len;
		} else if (res == VQ_DROP) {
			(*dropped)++;
			if (skipped != nullptr && i < 32)
				*skipped |= 1u << i;
		} else {
			/* No buffers: the rest find none either. */
			*dropped += uint64_t(n - i);
			break;
		}
	}
	/* Frames written into lost memory reach no guest. */
	if (mem_lost(d))
		return ring_broke(r);
	tell_guest(r);
	return put;
}

void vhost_dev_call(VhostDev *d)
{
	for (VhostRing &r : d->ring) {
		if (!r.call_due)
			continue;
		r.call_due = false;
		if (r.call >= 0) {
			uint64_t one = 1;
			ssize_t w = write(r.call, &one, sizeof(one));
			(void)w;
		}
	}
}

bool vhost_dev_kicks(VhostDev *d, bool on)
{
	VhostRing *r = &d->ring[VHOST_TXQ];
	if (!vhost_dev_live(d, VHOST_TXQ))
		return false;
	return vq_kicks(&r->vq, on);
}

int vhost_dev_rx_room(VhostDev *d)
{
	if (!vhost_dev_live(d, VHOST_RXQ))
		return -1;
	return vq_pending_now(&d->ring[VHOST_RXQ].vq);
}

bool vhost_dev_rx_kicks(VhostDev *d, bool on)
{
	if (!vhost_dev_live(d, VHOST_RXQ))
		return false;
	return vq_kicks(&d->ring[VHOST_RXQ].vq, on);
}

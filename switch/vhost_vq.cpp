/*
 * vhost_vq.cpp: walking a split virtqueue in guest memory. Indexes in the
 * rings are read with atomic loads, so that each is read exactly once and
 * the value checked is the value used; descriptors are copied out whole
 * before they are looked at. A chain is walked at most once through the
 * ring's own table (num steps) and once through one indirect table, so no
 * guest can make a walk longer than that.
 */
#include "vhost_vq.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct UsedElem {
	uint32_t id;
	uint32_t len;
};

/* Where a walk is: in the ring's table or in one indirect table. */
struct Walk {
	const uint8_t *table; /* descriptors, possibly unaligned in an indirect table */
	uint32_t       size;
	uint32_t       idx;
	uint32_t       left; /* steps before the chain is too long for its table */
	bool           in_indirect;
	bool           end;
};

struct Seg {
	uint8_t *p;
	uint32_t len;
};

uint16_t load16(const uint16_t *p, int order = __ATOMIC_RELAXED)
{
	return __atomic_load_n(p, order);
}

bool power_of_two(uint32_t n)
{
	return n && (n & (n - 1)) == 0;
}

/* The ring's part at uva, len bytes and aligned to align, or nullptr. */
void *ring_part(const VhostMem &mem, uint64_t uva, uint64_t len, uint64_t align)
{
	uint8_t *p = vhost_mem_uva(mem, uva, len);
	if (!p || reinterpret_cast<uintptr_t>(p) % align)
		return nullptr;
	return p;
}

/* Reads the head of the next avail entry; false (broken) when it names no
 * descriptor of the ring. */
bool take_head(VhostVq *vq, uint16_t *head)
{
	uint16_t h = load16(&vq->avail[2 + vq->last_avail % vq->num]);
	if (h >= vq->num) {
		vq_break(vq, "avail entry names descriptor %u of %u", h, vq->num);
		return false;
	}
	vq->last_avail++;
	*head = h;
	return true;
}

Walk walk_start(const VhostVq *vq, uint16_t head)
{
	return {reinterpret_cast<const uint8_t *>(vq->desc), vq->num, head, vq->num, false, false};
}

/* Switches a walk into the indirect table d names; false when it may not. */
bool walk_indirect(VhostVq *vq, const VhostMem &mem, Walk *w, const VringDesc &d)
{
	if (!vq->indirect)
		vq_break(vq, "indirect descriptor without the feature");
	else if (w->in_indirect)
		vq_break(vq, "indirect descriptor inside an indirect table");
	else if (d.flags & VRING_DESC_F_NEXT)
		vq_break(vq, "indirect descriptor with a next");
	else if (d.len == 0 || d.len % sizeof(VringDesc) || d.len / sizeof(VringDesc) > VQ_INDIRECT_MAX)
		vq_break(vq, "indirect table of %u bytes", d.len);
	else if (!(w->table = vhost_mem_gpa(mem, d.addr, d.len)))
		vq_break(vq, "indirect table at 0x%llx outside guest memory",
			 static_cast<unsigned long long>(d.addr));
	if (vq->broken)
		return false;
	w->size = d.len / sizeof(VringDesc);
	w->idx = 0;
	w->left = w->size;
	w->in_indirect = true;
	return true;
}

/* The next buffer of a chain: 1 with *s, 0 at its end, -1 when the chain
 * breaks the rules. write says whether the switch writes the buffers
 * (receive) or reads them (transmit); a chain must not mix them. */
int walk_next(VhostVq *vq, const VhostMem &mem, Walk *w, bool write, Seg *s)
{
	for (;;) {
		if (w->end)
			return 0;
		if (w->left == 0) {
			vq_break(vq, "descriptor chain longer than its table (a loop)");
			return -1;
		}
		w->left--;
		VringDesc d;
		memcpy(&d, w->table + size_t(w->idx) * sizeof(VringDesc), sizeof(d));
		if (d.flags & VRING_DESC_F_INDIRECT) {
			if (!walk_indirect(vq, mem, w, d))
				return -1;
			continue;
		}
		if (bool(d.flags & VRING_DESC_F_WRITE) != write) {
			vq_break(vq, "%s buffer in a %s queue", write ? "read-only" : "writable",
				 write ? "receive" : "transmit");
			return -1;
		}
		if (d.flags & VRING_DESC_F_NEXT) {
			if (d.next >= w->size) {
				vq_break(vq, "next descriptor %u of %u", d.next, w->size);
				return -1;
			}
			w->idx = d.next;
		} else {
			w->end = true;
		}
		s->p = vhost_mem_gpa(mem, d.addr, d.len);
		if (!s->p) {
			vq_break(vq, "buffer at 0x%llx, %u bytes, outside guest memory",
				 static_cast<unsigned long long>(d.addr), d.len);
			return -1;
		}
		s->len = d.len;
		return 1;
	}
}

void put_used(VhostVq *vq, uint16_t head, uint32_t len)
{
	UsedElem *ring = reinterpret_cast<UsedElem *>(vq->used + 2);
	UsedElem *e = &ring[vq->used_idx % vq->num];
	__atomic_store_n(&e->id, uint32_t(head), __ATOMIC_RELAXED);
	__atomic_store_n(&e->len, len, __ATOMIC_RELAXED);
	vq->used_idx++;
}

/* Copies bytes of the header, then of the frame, into the guest's buffers. */
struct RxSource {
	const uint8_t *hdr;
	const uint8_t *frame;
	size_t         len;      /* header and frame */
	size_t         done;
	uint8_t       *nbuf[2];  /* where num_buffers landed, byte by byte */
};

size_t rx_copy(RxSource *src, uint8_t *p, size_t room)
{
	/* The common case: the whole frame fits in the first buffer. */
	if (src->done == 0 && room >= src->len) {
		memcpy(p, src->hdr, VQ_NET_HDR_LEN);
		memcpy(p + VQ_NET_HDR_LEN, src->frame, src->len - VQ_NET_HDR_LEN);
		src->nbuf[0] = p + VQ_NET_HDR_NUM_BUFFERS;
		src->nbuf[1] = p + VQ_NET_HDR_NUM_BUFFERS + 1;
		src->done = src->len;
		return src->len;
	}
	size_t k = std::min(room, src->len - src->done);
	size_t start = src->done;
	for (size_t i = 0; i < k;) {
		size_t at = start + i;
		if (at < VQ_NET_HDR_LEN) {
			size_t n = std::min(k - i, VQ_NET_HDR_LEN - at);
			memcpy(p + i, src->hdr + at, n);
			for (size_t j = 0; j < n; j++)
				if (at + j >= VQ_NET_HDR_NUM_BUFFERS)
					src->nbuf[at + j - VQ_NET_HDR_NUM_BUFFERS] = p + i + j;
			i += n;
		} else {
			memcpy(p + i, src->frame + (at - VQ_NET_HDR_LEN), k - i);
			i = k;
		}
	}
	src->done += k;
	return k;
}

/* Fills one chain from src; the bytes written, or -1 when it broke. */
long rx_chain(VhostVq *vq, const VhostMem &mem, uint16_t head, RxSource *src)
{
	Walk w = walk_start(vq, head);
	Seg s;
	int r;
	size_t wrote = 0;
	while ((r = walk_next(vq, mem, &w, true, &s)) > 0)
		wrote += rx_copy(src, s.p, s.len);
	return r < 0 ? -1 : long(wrote);
}

} // namespace

void vq_break(VhostVq *vq, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(vq->why, sizeof(vq->why), fmt, ap);
	va_end(ap);
	vq->broken = true;
}

int vq_setup(VhostVq *vq, const VhostMem &mem, uint32_t num, uint64_t desc_uva,
	     uint64_t avail_uva, uint64_t used_uva, uint16_t base)
{
	if (!power_of_two(num) || num > VQ_NUM_MAX)
		return -EINVAL;
	void *desc = ring_part(mem, desc_uva, 16ull * num, 16);
	void *avail = ring_part(mem, avail_uva, 6 + 2ull * num, 2);
	void *used = ring_part(mem, used_uva, 6 + 8ull * num, 4);
	if (!desc || !avail || !used)
		return -EINVAL;
	vq->num = num;
	vq->desc = static_cast<VringDesc *>(desc);
	vq->avail = static_cast<uint16_t *>(avail);
	vq->used = static_cast<uint16_t *>(used);
	vq->last_avail = vq->avail_seen = vq->used_idx = vq->published = vq->signalled = base;
	vq->signalled_valid = false;
	vq->kicks_off = false;
	vq->broken = false;
	vq->why[0] = '\0';
	return 0;
}

int vq_pending(VhostVq *vq)
{
	uint16_t n = uint16_t(vq->avail_seen - vq->last_avail);
	if (n != 0 && n <= vq->num)
		return n;
	uint16_t idx = load16(&vq->avail[1], __ATOMIC_ACQUIRE);
	n = uint16_t(idx - vq->last_avail);
	if (n > vq->num) {
		vq_break(vq, "avail index %u is %u ahead of %u in a ring of %u", idx, n,
			 vq->last_avail, vq->num);
		return -1;
	}
	vq->avail_seen = idx;
	return n;
}

int vq_pending_now(VhostVq *vq)
{
	vq->avail_seen = vq->last_avail;
	return vq_pending(vq);
}

uint16_t vq_avail_now(const VhostVq *vq)
{
	return load16(&vq->avail[1], __ATOMIC_ACQUIRE);
}

int vq_pop_tx(VhostVq *vq, const VhostMem &mem, uint8_t *frame, size_t cap, size_t min,
	      size_t *len)
{
	int n = vq_pending(vq);
	uint16_t head;
	if (n <= 0)
		return n < 0 ? VQ_BROKEN : VQ_EMPTY;
	if (!take_head(vq, &head))
		return VQ_BROKEN;
	Walk w = walk_start(vq, head);
	Seg s;
	int r;
	size_t skip = VQ_NET_HDR_LEN;
	uint64_t total = 0;
	while ((r = walk_next(vq, mem, &w, false, &s)) > 0) {
		size_t k = std::min<size_t>(skip, s.len);
		skip -= k;
		uint64_t l = s.len - k;
		if (l && total + l <= cap)
			memcpy(frame + total, s.p + k, l);
		total += l;
	}
	if (r < 0)
		return VQ_BROKEN;
	put_used(vq, head, 0);
	if (skip || total < min || total > cap)
		return VQ_DROP;
	*len = size_t(total);
	return VQ_OK;
}

int vq_push_rx(VhostVq *vq, const VhostMem &mem, const uint8_t *frame, size_t len,
	       bool mergeable)
{
	uint8_t hdr[VQ_NET_HDR_LEN] = {};
	hdr[VQ_NET_HDR_NUM_BUFFERS] = 1;
	RxSource src = {hdr, frame, VQ_NET_HDR_LEN + len, 0, {nullptr, nullptr}};
	uint16_t save_avail = vq->last_avail, save_used = vq->used_idx;
	uint32_t count = 0;

	do {
		int n = vq_pending(vq);
		uint16_t head;
		if (n <= 0 || count == vq->num) {
			vq->last_avail = save_avail;
			vq->used_idx = save_used;
			return n < 0 ? VQ_BROKEN : VQ_EMPTY;
		}
		if (!take_head(vq, &head))
			return VQ_BROKEN;
		long wrote = rx_chain(vq, mem, head, &src);
		if (wrote < 0)
			return VQ_BROKEN;
		if (!mergeable && src.done < src.len) {
			put_used(vq, head, 0);
			return VQ_DROP;
		}
		put_used(vq, head, uint32_t(wrote));
		count++;
	} while (src.done < src.len);
	if (count > 1 && src.nbuf[0] && src.nbuf[1]) {
		*src.nbuf[0] = uint8_t(count);
		*src.nbuf[1] = uint8_t(count >> 8);
	}
	return VQ_OK;
}

bool vq_publish(VhostVq *vq)
{
	if (vq->used_idx == vq->published)
		return false;
	uint16_t old = vq->signalled, now = vq->used_idx;
	bool valid = vq->signalled_valid;
	__atomic_store_n(&vq->used[1], now, __ATOMIC_RELEASE);
	vq->published = now;
	/* The guest's wish is read only after the index is out, else a guest
	 * that asks for a call just then would never get it. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!vq->event_idx)
		return !(load16(&vq->avail[0]) & VRING_AVAIL_F_NO_INTERRUPT);
	uint16_t event = load16(&vq->avail[2 + vq->num]);
	vq->signalled = now;
	vq->signalled_valid = true;
	return !valid || uint16_t(now - event - 1) < uint16_t(now - old);
}

bool vq_kicks(VhostVq *vq, bool on)
{
	vq->kicks_off = !on;
	if (vq->event_idx) {
		/* Off, the event index is put just behind the guest, which then
		 * kicks only after making 65535 more entries available. */
		uint16_t event = on ? vq->last_avail : uint16_t(vq->last_avail - 1);
		__atomic_store_n(&vq->used[2 + 4 * vq->num], event, __ATOMIC_RELAXED);
		if (!on)
			return false;
	} else {
		__atomic_store_n(&vq->used[0], uint16_t(on ? 0 : VRING_USED_F_NO_NOTIFY),
				 __ATOMIC_RELAXED);
		if (!on)
			return false;
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return vq_pending(vq) != 0;
}

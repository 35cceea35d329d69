/*
 * ring.cpp: the switch's side of the shared-memory channel. The region is a
 * sealed memfd, so the plug can neither shrink it under the switch's mapping
 * (which would turn a read into SIGBUS) nor grow it.
 */
#include "ring.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

void ring_init(Ring *r, void *mem)
{
	auto *h = static_cast<KrixRegionHead *>(mem);

	// Zeroing the whole head leaves every head and tail at 0, which matches the rx_tail and
	// tx_head of 0 that the Ring gets below.
	memset(h, 0, sizeof(*h));
	h->magic = KRIX_RING_MAGIC;
	h->version = KRIX_RING_VERSION;
	h->slots = KRIX_RING_SLOTS;
	h->slot_size = KRIX_SLOT_SIZE;
	h->size = KRIX_REGION_SIZE;
	/* Both consumers start asleep: the first frame either way rings. */
	h->to_plug.armed = 1;
	h->to_switch.armed = 1;
	*r = Ring{h, 0, 0};
}

int ring_create(Ring *r)
{
	int fd = memfd_create("krix_ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);

	if (fd < 0)
		return -1;
	// The size must be set before sealing, since F_SEAL_GROW and F_SEAL_SHRINK forbid any later
	// ftruncate; F_SEAL_SEAL stops further seals from being added.
	if (ftruncate(fd, KRIX_REGION_SIZE) < 0 ||
	    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0) {
		// close can overwrite errno, and the caller reads errno after the -1.
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	void *mem = mmap(nullptr, KRIX_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
			 fd, 0);
	if (mem == MAP_FAILED) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	// The mapping stays valid after the caller closes fd.
	ring_init(r, mem);
	return fd;
}

void ring_destroy(Ring *r)
{
	if (r->region == nullptr)
		return;
	// The region's gone flag is set before the unmap; after munmap the switch can no longer write
	// to the region.
	krix_store_release(&r->region->gone, 1);
	munmap(r->region, KRIX_REGION_SIZE);
	r->region = nullptr;
}

int ring_take(Ring *r, uint8_t *base, size_t stride, size_t *lens, int max)
{
	KrixRingIdx *idx = &r->region->to_switch;
	const KrixSlot *slots = krix_ring_slots(r->region, 1);
	/* More than a ring holds means the plug wrote garbage into head. */
	uint32_t avail = krix_load_acquire(&idx->head) - r->rx_tail;

	// The indices are free-running uint32_t counts, so head - rx_tail stays right across the wrap:
	// a head of 2 after an rx_tail of 0xfffffffe gives 4.
	if (avail > KRIX_RING_SLOTS)
		return RING_GARBAGE;
	int n = avail < (uint32_t)max ? (int)avail : max;
	for (int i = 0; i < n; i++) {
		const KrixSlot *s = &slots[(r->rx_tail + (uint32_t)i) % KRIX_RING_SLOTS];
		// The length is read once, so the check and the copy use the same value; lens[i] keeps
		// that value even when it is out of range.
		uint32_t len = krix_load_once(&s->len);
		lens[i] = len;
		if (len >= KRIX_FRAME_MIN && len <= KRIX_FRAME_MAX)
			memcpy(base + (size_t)i * stride, s->frame, len);
	}
	r->rx_tail += (uint32_t)n;
	// The tail is stored with release after the copies, so the plug is not told a slot is free
	// before the switch has read it.
	krix_store_release(&idx->tail, r->rx_tail);
	return n;
}

bool ring_rx_peek_dst(const Ring *r, uint32_t at, uint8_t *dst)
{
	uint32_t avail = krix_load_acquire(&r->region->to_switch.head) - r->rx_tail;

	// An at that is behind rx_tail wraps to a large difference and is rejected.
	if (avail > KRIX_RING_SLOTS || at - r->rx_tail >= avail)
		return false;
	const KrixSlot *s = &krix_ring_slots(r->region, 1)[at % KRIX_RING_SLOTS];
	if (krix_load_once(&s->len) < 6)
		memset(dst, 0, 6);
	else
		memcpy(dst, s->frame, 6);
	return true;
}

bool ring_rx_waiting(const Ring *r)
{
	return krix_load_acquire(&r->region->to_switch.head) != r->rx_tail;
}

bool ring_rx_arm(Ring *r)
{
	return krix_ring_arm(&r->region->to_switch) != r->rx_tail;
}

int ring_put(Ring *r, const struct iovec *iov, unsigned k, bool *kick)
{
	KrixRingIdx *idx = &r->region->to_plug;
	KrixSlot *slots = krix_ring_slots(r->region, 0);
	/* More than a ring holds means the plug wrote garbage into tail. */
	uint32_t used = r->tx_head - krix_load_acquire(&idx->tail);

	*kick = false;
	if (used > KRIX_RING_SLOTS)
		return RING_GARBAGE;
	uint32_t room = KRIX_RING_SLOTS - used;
	unsigned n = k < room ? k : room;
	for (unsigned i = 0; i < n; i++) {
		KrixSlot *s = &slots[(r->tx_head + i) % KRIX_RING_SLOTS];
		// A frame longer than a slot is cut to the slot's size.
		size_t len = iov[i].iov_len < sizeof(s->frame) ? iov[i].iov_len : sizeof(s->frame);
		memcpy(s->frame, iov[i].iov_base, len);
		s->len = (uint32_t)len;
	}
	// Nothing is published and no doorbell is asked for when the ring is full.
	if (n == 0)
		return 0;
	r->tx_head += n;
	krix_store_release(&idx->head, r->tx_head);
	*kick = krix_ring_must_kick(idx) != 0;
	return (int)n;
}

int ring_tx_room(const Ring *r)
{
	uint32_t used = r->tx_head - krix_load_acquire(&r->region->to_plug.tail);

	return used > KRIX_RING_SLOTS ? RING_GARBAGE : (int)(KRIX_RING_SLOTS - used);
}

uint32_t ring_tx_taken(const Ring *r)
{
	return krix_load_once(&r->region->to_plug.tail);
}

bool ring_tx_arm_room(Ring *r, uint32_t want)
{
	KrixRingIdx *idx = &r->region->to_plug;
	// This is the plug's tail at which want frames remain: a tx_head of 100 and a want of 8 give
	// 92.
	uint32_t at = r->tx_head - want;

	__atomic_store_n(&idx->room_at, at, __ATOMIC_RELAXED);
	__atomic_store_n(&idx->room_armed, 1u, __ATOMIC_RELAXED);
	// The fence orders the arming before the re-read of the tail, so a plug that passed at just
	// before seeing room_armed is still caught here.
	krix_fence();
	// The signed difference keeps the comparison right across the wrap.
	if ((int32_t)(krix_load_acquire(&idx->tail) - at) < 0)
		return false;
	__atomic_store_n(&idx->room_armed, 0u, __ATOMIC_RELAXED);
	return true;
}

/*
 * vhost_vq.h: the switch's side of one split virtqueue (virtio 1.x, 2.7)
 * in a guest's memory. The guest may write anything there at any time, so
 * every index, descriptor and flag is read once into the switch's own
 * memory and checked there, every buffer goes through the memory table,
 * and every walk is bounded by the ring's size. Nothing here allocates or
 * makes a system call, and it needs nothing but memory: a fuzzer drives it
 * on a plain buffer.
 *
 * A guest that breaks the rules gets its queue marked broken, with the
 * reason in why; a broken queue is touched no more.
 */
#ifndef SWITCH_VHOST_VQ_H
#define SWITCH_VHOST_VQ_H

#include "vhost_mem.h"

#include <cstddef>
#include <cstdint>

struct VringDesc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};
static_assert(sizeof(VringDesc) == 16);

constexpr uint16_t VRING_DESC_F_NEXT = 1;
constexpr uint16_t VRING_DESC_F_WRITE = 2;
constexpr uint16_t VRING_DESC_F_INDIRECT = 4;
constexpr uint16_t VRING_USED_F_NO_NOTIFY = 1;
constexpr uint16_t VRING_AVAIL_F_NO_INTERRUPT = 1;

/* The largest split ring virtio allows. */
constexpr uint32_t VQ_NUM_MAX = 32768;
/* The most descriptors an indirect table may hold here; Linux guests use
 * at most a few dozen. */
constexpr uint32_t VQ_INDIRECT_MAX = 1024;
/* The header before every frame once VIRTIO_F_VERSION_1 is agreed
 * (struct virtio_net_hdr_v1); num_buffers is its last field. */
constexpr size_t VQ_NET_HDR_LEN = 12;
constexpr size_t VQ_NET_HDR_NUM_BUFFERS = 10;

struct VhostVq {
	uint32_t   num;      /* entries; 0 until the ring is laid out */
	VringDesc *desc;
	uint16_t  *avail;    /* flags, idx, ring[num], used_event */
	uint16_t  *used;     /* flags, idx, then num {id, len} pairs, avail_event */
	uint16_t   last_avail; /* the next avail entry to take */
	uint16_t   avail_seen; /* the guest's avail index when last read */
	uint16_t   used_idx;   /* the next used entry to write, published or not */
	uint16_t   published;  /* used_idx as the guest last saw it */
	uint16_t   signalled;  /* used_idx when the guest was last told */
	bool       signalled_valid;
	bool       event_idx;  /* VIRTIO_RING_F_EVENT_IDX agreed */
	bool       indirect;   /* VIRTIO_RING_F_INDIRECT_DESC agreed */
	bool       kicks_off;  /* the guest was asked not to kick */
	bool       broken;
	char       why[80];
};

/* What vq_pop_tx and vq_push_rx return. */
enum VqResult {
	VQ_BROKEN = -1, /* the guest broke the rules: the queue is now broken */
	VQ_EMPTY = 0,   /* nothing to take, or no room to put */
	VQ_OK = 1,
	VQ_DROP = 2,    /* a chain whose frame is outside the carried sizes */
};

/*
 * Lays out the queue from the front end's ring addresses after checking
 * that each part lies in the memory table and is aligned as virtio wants.
 * num must be a power of two up to VQ_NUM_MAX. Takes base as both the
 * next avail entry and the next used one. 0 or -EINVAL.
 */
int vq_setup(VhostVq *vq, const VhostMem &mem, uint32_t num, uint64_t desc_uva,
	     uint64_t avail_uva, uint64_t used_uva, uint16_t base);

/* The avail entries not yet taken, or -1 when the guest's index jumped by
 * more than the ring (the queue is then broken). The guest's index is read
 * again only when the entries seen last are used up, so that a batch does
 * not pull the line the guest is writing to into this CPU once a frame. */
int vq_pending(VhostVq *vq);

/* vq_pending with the guest's index read afresh, whatever was seen before:
 * for a count that must not lag behind the guest. */
int vq_pending_now(VhostVq *vq);

/* The guest's avail index as it is now (for measuring its progress). */
uint16_t vq_avail_now(const VhostVq *vq);

/*
 * Takes the next transmitted chain: copies what follows the net header,
 * at most cap bytes, to frame, its length to *len, and returns the chain to
 * the guest as used (unpublished). VQ_DROP: a frame shorter than min or
 * longer than cap was not copied but its chain was used all the same.
 */
int vq_pop_tx(VhostVq *vq, const VhostMem &mem, uint8_t *frame, size_t cap, size_t min,
	      size_t *len);

/*
 * Puts one frame behind a net header into the guest's receive buffers:
 * one chain, or with mergeable set as many as it takes (num_buffers says
 * how many). VQ_EMPTY leaves the ring as it was: the frame is the caller's
 * to drop. A chain too small for a frame without mergeable buffers is used
 * with length 0 and the frame dropped (VQ_DROP), so that a guest cannot
 * stop the queue with one small buffer.
 */
int vq_push_rx(VhostVq *vq, const VhostMem &mem, const uint8_t *frame, size_t len,
	       bool mergeable);

/* Publishes the used entries written since the last call; true when the
 * guest wants to be told of them (its call descriptor written). */
bool vq_publish(VhostVq *vq);

/* Asks the guest to kick again (on) or to stop kicking (off) while the
 * switch polls. On returns true when entries came in meanwhile, which the
 * caller must then take, as no kick will tell of them. */
bool vq_kicks(VhostVq *vq, bool on);

/* Marks the queue broken for the reason given (printf style). */
void vq_break(VhostVq *vq, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif

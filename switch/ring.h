/*
 * ring.h: the switch's side of a plug's shared-memory region; the layout and
 * the doorbell handshake are described in krix_ring.h. The plug on the other
 * side may write anything at any time, so every index and length is read
 * once from the region into the switch's own memory and checked there.
 * Nothing here makes a system call but ring_create and ring_destroy.
 */
#ifndef SWITCH_RING_H
#define SWITCH_RING_H

#include "../krixplug/krix_ring.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

struct Ring {
	KrixRegionHead *region; /* nullptr: the port uses its data socket */
	uint32_t        rx_tail; /* frames taken from to_switch */
	uint32_t        tx_head; /* frames put into to_plug */
};

/* What ring_take and ring_put return when the plug's index is impossible. */
constexpr int RING_GARBAGE = -1;

/* Makes a sealed region of KRIX_REGION_SIZE bytes, maps it into r and lays
 * out an empty channel; returns the descriptor to hand to the plug (the
 * caller closes it), or -1 with errno. */
int ring_create(Ring *r);

/* Lays out an empty channel in the KRIX_REGION_SIZE bytes at mem, both
 * consumers armed, and points r at it. */
void ring_init(Ring *r, void *mem);

/* Tells the plug the port is gone and unmaps the region. */
void ring_destroy(Ring *r);

/*
 * Copies up to max waiting frames out of to_switch, frame i to
 * base + i * stride (stride >= KRIX_FRAME_MAX), its length as the plug
 * gave it to lens[i]; a frame whose length is outside KRIX_FRAME_MIN..
 * KRIX_FRAME_MAX is not copied, and the caller drops it by its length.
 * Returns how many frames were taken, or RING_GARBAGE.
 */
int ring_take(Ring *r, uint8_t *base, size_t stride, size_t *lens, int max);

/* Copies the destination (the first 6 bytes) of the frame at index at of
 * to_switch, which the switch has not taken yet, into dst; false when no
 * such frame has been published or the plug's index is impossible. A frame
 * shorter than 6 bytes shows zeros there. */
bool ring_rx_peek_dst(const Ring *r, uint32_t at, uint8_t *dst);

/* True when the plug has published frames that the switch has not taken. */
bool ring_rx_waiting(const Ring *r);

/* Arms to_switch before the switch sleeps; true when frames came in
 * meanwhile, so that the switch must come back to this port first. */
bool ring_rx_arm(Ring *r);

/* Puts the k frames of iov into to_plug while there is room and returns how
 * many went in, or RING_GARBAGE; *kick says the plug must get a doorbell. */
int ring_put(Ring *r, const struct iovec *iov, unsigned k, bool *kick);

/* The room to_plug has left, as the plug's tail says now, or RING_GARBAGE. */
int ring_tx_room(const Ring *r);

/* The plug's tail of to_plug, read once: only compared with an earlier
 * reading, to see how far the plug has read since. */
uint32_t ring_tx_taken(const Ring *r);

/* Asks the plug for a doorbell once it has taken frames until only want
 * are left in to_plug (krix_ring.h, "Room"); true when it already has, and
 * so no doorbell will come. */
bool ring_tx_arm_room(Ring *r, uint32_t want);

#endif

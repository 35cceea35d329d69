/*
 * krix_ring.h: the shared-memory data channel between libkrixplug and
 * krix_switch. Private to the two of them; not installed. Plain C, so that
 * the library (C) and the switch (C++) include the same layout.
 *
 * The region. A plug that sets KRIX_HELLO_SHM in its hello may get, beside
 * the data socket, a second descriptor in the switch's reply: a sealed
 * memfd of KRIX_REGION_SIZE bytes that the switch made for this plug alone.
 * Both map it shared. It holds a header and two single-producer,
 * single-consumer rings of KRIX_RING_SLOTS fixed-size slots: to_plug (the
 * switch produces, the plug consumes) and to_switch (the other way). A
 * switch started with --no-shm, or one that cannot make a region, sends the
 * data socket alone, and the plug falls back to one frame per message on it.
 *
 * Indexes. head counts the frames the producer has published and tail the
 * frames the consumer has taken, both free-running modulo 2^32; slot
 * (i % KRIX_RING_SLOTS) holds frame i. Each side keeps its own index in its
 * own memory and only writes it to the region (store-release), and loads the
 * other side's index once per batch (load-acquire), so a slot's length and
 * bytes are written before the frame is published and read before it is
 * given back. A consumer sees head - tail frames waiting; a value above
 * KRIX_RING_SLOTS can only come from a peer writing garbage.
 *
 * The doorbell. The data socket carries no frames in this mode, only
 * one-byte doorbell messages, and its hang-up still says that the other
 * side has gone. Each ring has an armed word, which its consumer sets to 1
 * to say "the ring was empty when I looked and I may sleep; ring me". The
 * producer, after publishing, issues a full fence, and only if armed is 1
 * swaps it to 0 and sends one doorbell; so under load, while the consumer is
 * busy and unarmed, nothing but the consumer's own wait costs a system call.
 * The consumer arms by storing 1, issuing a full fence and loading head
 * again. The two fences make the classic store-then-load handshake safe:
 * either the consumer's second look sees the new frame, or the producer's
 * load sees armed = 1 and rings. Only the producer's swap takes armed back
 * to 0, so every arming that found the ring empty is answered by exactly one
 * doorbell, sent after the frame that it announces was published.
 *
 * The plug's promise. krix_datafd must report POLLIN exactly when one frame
 * can be taken, so the plug keeps one doorbell in its socket exactly while
 * to_plug is not empty. It is in one of two states between calls:
 *   armed: to_plug was empty when last looked at, armed holds the plug's
 *          1, no doorbell is queued; the switch's next frame brings one;
 *   lit:   to_plug is not empty, armed holds no arming of the plug's (the
 *          switch swapped it, or the plug took it back), and one doorbell is
 *          queued or in the switch's sendmsg at that moment.
 * Only the plug takes frames, so a ring it has seen non-empty stays so. An
 * armed plug that finds a frame waits until the switch has swapped armed
 * (which the switch does right after publishing; the plug only waits, in
 * poll for the doorbell, when it catches the switch in between) and turns
 * lit; were it to arm again before that swap, one doorbell would answer two
 * armings and the second frame would wait unannounced. A lit plug that takes
 * the last frame arms and looks again: if the ring is still empty it reads
 * the doorbell it held (waiting for it if the switch is between its swap and
 * its send) and is armed; if a frame came meanwhile it swaps armed back to 0,
 * and if the switch had swapped it first a second doorbell is on its way, so
 * it reads one of the two and stays lit. The stress test
 * (tests/plug/ring_stress.cpp) checks both halves of the promise: no POLLIN
 * without a frame, no frame without POLLIN within a poll timeout.
 *
 * The switch as consumer needs no such promise: on a doorbell it drains the
 * doorbells first and the ring after, and arms only when the ring is empty,
 * so a doorbell it has not read is never one it already answered.
 *
 * Room. A plug that sets KRIX_HELLO_ROOM in its hello also rings the switch
 * when to_plug has drained far enough: the switch, before it holds back a
 * sender whose frames would overflow this plug's to_plug, stores the tail
 * it waits for in room_at, sets room_armed, issues a full fence and loads
 * tail again (and takes the arming back if the plug is already there). The
 * plug, after storing each new tail, issues a full fence and, if room_armed
 * is set and its tail has reached room_at, swaps room_armed to 0 and sends
 * one doorbell. It is the same store-then-load handshake as above, with the
 * roles turned round, so one of the two always sees the other. The switch
 * only ever writes these two words, and looks at a held sender again every
 * millisecond whatever the plug does, so a plug that scribbles on them or
 * never rings only delays the senders held for it by that much; and no
 * sender waits long for any plug (krix_switch.8).
 *
 * Trust. The switch treats the region as hostile: it reads each index and
 * length once into its own memory, checks it before use, copies a frame out
 * of its slot before looking at it, and seals the memfd so that the plug can
 * neither shrink nor grow it. Garbage costs the plug its own frames or its
 * port, nothing else. The plug trusts its switch as it trusts the socket.
 */
#ifndef KRIX_RING_H
#define KRIX_RING_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "krix_wire.h"

#define KRIX_RING_MAGIC 0x4b524e47u /* "KRNG" */
#define KRIX_RING_VERSION 1u
/* A power of two, so that the free-running indexes wrap onto the slots; at
 * 64-byte frames and 50,000 frames/s a ring covers 40 ms of a consumer that
 * the scheduler keeps waiting. The fuzz harnesses build the switch with
 * fewer, as they make a region for many of their inputs and the switch
 * populates every one it maps. */
#ifndef KRIX_RING_SLOTS
#define KRIX_RING_SLOTS 2048u
#endif
#define KRIX_SLOT_SIZE 1536u
#define KRIX_REGION_HEAD 4096u
#define KRIX_RING_BYTES (KRIX_RING_SLOTS * KRIX_SLOT_SIZE)
#define KRIX_REGION_SIZE (KRIX_REGION_HEAD + 2u * KRIX_RING_BYTES)

/* Each index on a cache line of its own, so that the producer's and the
 * consumer's writes do not bounce one line between the cores. */
typedef struct {
	uint32_t head;  /* written by the producer */
	uint32_t pad0[15];
	uint32_t tail;  /* written by the consumer */
	uint32_t pad1[15];
	uint32_t armed; /* set by the consumer, swapped back by the producer */
	uint32_t room_armed; /* to_plug: set by the switch, swapped back by the plug */
	uint32_t room_at;    /* to_plug: the tail that room_armed waits for */
	uint32_t pad2[13];
} KrixRingIdx;

typedef struct {
	uint32_t    magic;
	uint32_t    version;
	uint32_t    slots;     /* KRIX_RING_SLOTS */
	uint32_t    slot_size; /* KRIX_SLOT_SIZE */
	uint32_t    size;      /* KRIX_REGION_SIZE */
	uint32_t    gone;      /* 1 once the switch has freed the port */
	uint32_t    pad[10];
	KrixRingIdx to_plug;
	KrixRingIdx to_switch;
} KrixRegionHead;

/* A slot: the frame's length, then its bytes. */
typedef struct {
	uint32_t len;
	uint8_t  frame[KRIX_SLOT_SIZE - sizeof(uint32_t)];
} KrixSlot;

static_assert(sizeof(KrixRingIdx) == 192, "ring index layout is shared");
static_assert(sizeof(KrixRegionHead) <= KRIX_REGION_HEAD, "region header fits its page");
static_assert(sizeof(KrixSlot) == KRIX_SLOT_SIZE, "slot layout is shared");
static_assert(KRIX_FRAME_MAX <= KRIX_SLOT_SIZE - sizeof(uint32_t), "a slot holds any frame");
static_assert((KRIX_RING_SLOTS & (KRIX_RING_SLOTS - 1)) == 0, "slot count is a power of two");

static inline KrixSlot *krix_ring_slots(void *region, int to_switch)
{
	return (KrixSlot *)((uint8_t *)region + KRIX_REGION_HEAD +
			    (to_switch ? KRIX_RING_BYTES : 0));
}

static inline uint32_t krix_load_acquire(const uint32_t *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

/* One read of a word the other side may change at any time. */
static inline uint32_t krix_load_once(const uint32_t *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

static inline void krix_store_release(uint32_t *p, uint32_t v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static inline void krix_fence(void)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

/* The producer's half of the doorbell, after publishing: true when the
 * consumer was armed and must now be sent one doorbell. */
static inline int krix_ring_must_kick(KrixRingIdx *idx)
{
	krix_fence();
	return krix_load_once(&idx->armed) != 0 &&
	       __atomic_exchange_n(&idx->armed, 0u, __ATOMIC_SEQ_CST) != 0;
}

/* The consumer's half: arms and looks again; returns head as then seen. */
static inline uint32_t krix_ring_arm(KrixRingIdx *idx)
{
	__atomic_store_n(&idx->armed, 1u, __ATOMIC_RELAXED);
	krix_fence();
	return krix_load_acquire(&idx->head);
}

/* The plug's half of the room handshake, after storing tail: true when the
 * switch waits for this much room and must now be sent one doorbell. */
static inline int krix_ring_room_due(KrixRingIdx *idx, uint32_t tail)
{
	krix_fence();
	return krix_load_once(&idx->room_armed) != 0 &&
	       (int32_t)(tail - krix_load_once(&idx->room_at)) >= 0 &&
	       __atomic_exchange_n(&idx->room_armed, 0u, __ATOMIC_SEQ_CST) != 0;
}

#endif

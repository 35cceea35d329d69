/*
 * vhost_dev.h: one vhost-user virtio-net device, the switch's side of one
 * connection to a front end (QEMU or the like). It reads the front end's
 * messages, keeps what they set up (features, guest memory, the two
 * rings and their eventfds) and moves frames between the rings and the
 * switch. Queue 0 is the guest's receive queue, which the switch fills;
 * queue 1 its transmit queue, which the switch empties.
 *
 * The socket itself (listening, connecting, reconnecting) belongs to the
 * port that owns the device.
 */
#ifndef SWITCH_VHOST_DEV_H
#define SWITCH_VHOST_DEV_H

#include "vhost_mem.h"
#include "vhost_msg.h"
#include "vhost_vq.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

constexpr int VHOST_QUEUES = 2;
constexpr int VHOST_RXQ = 0;
constexpr int VHOST_TXQ = 1;

/* What the switch offers: version 1 (required), mergeable receive buffers,
 * the event index, indirect descriptors and the protocol features; no
 * offload, so every frame is whole and carries its own checksums. */
constexpr uint64_t VHOST_FEATURES = 1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_NET_F_MRG_RXBUF |
				    1ull << VIRTIO_RING_F_EVENT_IDX |
				    1ull << VIRTIO_RING_F_INDIRECT_DESC |
				    1ull << VHOST_USER_F_PROTOCOL_FEATURES;
constexpr uint64_t VHOST_PROTOCOL_FEATURES = 1ull << VHOST_USER_PROTOCOL_F_REPLY_ACK;

struct VhostRing {
	VhostVq  vq;
	uint32_t num;      /* from SET_VRING_NUM, 0 before */
	uint16_t base;     /* from SET_VRING_BASE */
	bool     addr_set; /* SET_VRING_ADDR came */
	VhostVringAddr addr;
	bool     started;  /* between SET_VRING_KICK and GET_VRING_BASE */
	bool     enabled;  /* SET_VRING_ENABLE, or no protocol features */
	int      kick;     /* the guest's doorbell */
	int      call;     /* the switch's, -1 when the guest wants none */
	int      err;      /* told once when the ring breaks, or -1 */
	bool     call_due; /* the guest asked to hear of entries published since */
};

struct VhostDev {
	int       sock;
	uint64_t  features;     /* as the front end set them */
	uint64_t  protocol;
	bool      features_set; /* SET_FEATURES came and was acceptable */
	VhostMem  mem;
	VhostRing ring[VHOST_QUEUES];
	/* A message on its way in: its bytes and the descriptors with them. */
	uint8_t   in[VHOST_HDR_LEN + VHOST_PAYLOAD_MAX];
	size_t    in_len;
	int       fds[VHOST_FDS_MAX];
	int       nfds;
	bool      mem_lost; /* the front end shrank guest memory; both rings are broken */
	bool      failed; /* the front end broke the protocol */
	char      why[96];
};

/* Sets up d for the connected socket sock, which it owns from then on. */
void vhost_dev_init(VhostDev *d, int sock);

/* Closes everything d holds (the socket too) and unmaps guest memory. */
void vhost_dev_close(VhostDev *d);

/* Forgets what the front end set up, as RESET_OWNER asks, keeping the
 * connection. */
void vhost_dev_reset(VhostDev *d);

/*
 * Reads and acts on what the front end sent, without waiting. Returns 0
 * while the connection goes on, -1 when it ended or broke the protocol
 * (d->why says which); the caller then closes d.
 */
int vhost_dev_read(VhostDev *d);

/*
 * Acts on one message with the descriptors that came with it, which it
 * takes (keeps or closes). Writes the answer, if any, to *reply and
 * returns true then. Needs no socket: the fuzzer and the tests call it.
 */
bool vhost_dev_handle(VhostDev *d, const VhostMsg &m, int *fds, int nfds, VhostMsg *reply);

/* True when ring q may carry frames: started, enabled, laid out, whole. */
bool vhost_dev_live(const VhostDev *d, int q);

/* True when a ring broke; its reason is in d->ring[q].vq.why. */
bool vhost_dev_broken(const VhostDev *d);

/* True when the rings broke because the front end shrank the guest's
 * memory under the switch; a new memory table and ring set-up mend them. */
bool vhost_dev_mem_lost(const VhostDev *d);

/*
 * Takes up to max frames the guest sent, frame i to base + i * stride,
 * its length to lens[i]; frames outside min..cap bytes are dropped and
 * counted in *dropped. Publishes the used entries; the guest is told of
 * them by vhost_dev_call, if it asked to be. Returns how many frames it
 * took, or -1 when the ring broke, or when guest memory was lost
 * meanwhile (the frames are then not real).
 */
int vhost_dev_take(VhostDev *d, uint8_t *base, size_t stride, size_t cap, size_t min,
		   size_t *lens, int max, uint64_t *dropped);

/* True when the guest has sent frames that vhost_dev_take has not taken. */
bool vhost_dev_waiting(VhostDev *d);

/*
 * Puts the n frames of iov into the guest's receive buffers while they
 * last; those that find no room are dropped and counted in *dropped, the
 * bytes of those that went in added to *bytes. A frame too large for a
 * guest without mergeable buffers is dropped too, and the later ones still
 * go in: when skipped is given, bit i is set in it for such a frame i
 * (i < 32). Publishes them as vhost_dev_take does. Returns how many went
 * in, or -1 when the ring broke.
 */
int vhost_dev_put(VhostDev *d, const struct iovec *iov, int n, uint64_t *dropped, uint64_t *bytes,
		  uint32_t *skipped = nullptr);

/*
 * Tells the guest, one call per ring, of what vhost_dev_take and
 * vhost_dev_put published since the last time, where it asked to be told.
 * The switch calls this once per pass of its loop, not once per batch: a
 * guest woken for every batch would take the CPU from the switch each
 * time to read a handful of frames, while one told at the end of the pass
 * finds all of them.
 */
void vhost_dev_call(VhostDev *d);

/* The receive buffers the guest has given and the switch not yet used, or
 * -1 when the ring cannot take frames (not set up, or broken). */
int vhost_dev_rx_room(VhostDev *d);

/* Asks the guest to kick its receive ring when it gives buffers (on), or
 * not to (off, the default); on returns true when it has given some
 * meanwhile. */
bool vhost_dev_rx_kicks(VhostDev *d, bool on);

/* Asks the guest to kick the transmit ring again (on) or not (off, while
 * the switch polls). On returns true when frames came in meanwhile. */
bool vhost_dev_kicks(VhostDev *d, bool on);

#endif

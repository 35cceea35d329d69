/*
 * front.h: a vhost-user front end, as a VMM is one: it owns the guest's
 * memory (memfds, sealed unless asked not to, mapped here), lays out the guest's two split
 * virtqueues in it, and speaks the protocol over a Unix socket, listening
 * (as QEMU with server=on) or connecting. It plays the guest's driver too:
 * it puts frames into the transmit queue and takes them from the receive
 * queue. The tests use it as their driver, hostile rings included (its
 * rings are plain memory that a test may scribble on); the benchmark uses
 * it as its guests.
 */
#ifndef TESTS_VHOST_FRONT_H
#define TESTS_VHOST_FRONT_H

#include "vhost_msg.h"
#include "vhost_vq.h"

#include <cstddef>
#include <cstdint>

/* How a transmitted frame is laid out in descriptors. */
enum FrontTxLayout {
	FRONT_TX_FLAT,     /* header and frame in one buffer */
	FRONT_TX_SPLIT,    /* the header in one descriptor, the frame in the next */
	FRONT_TX_INDIRECT, /* both, in an indirect table */
};

struct FrontCfg {
	uint32_t      num = 256;         /* entries per ring */
	bool          mergeable = true;  /* features the front end accepts when offered */
	bool          event_idx = true;
	bool          indirect = true;
	bool          protocol = true;   /* protocol features, and with them REPLY_ACK */
	int           regions = 1;       /* guest memory in one or two regions */
	size_t        region_size = 4 << 20;
	uint32_t      rx_buf_len = 2048; /* each receive buffer */
	FrontTxLayout tx_layout = FRONT_TX_FLAT;
	bool          sealed = true;     /* the memfds cannot shrink, nor grow */
};

struct FrontRegion {
	int      fd;
	uint8_t *host; /* the front end's mapping, whose address is the region's uva */
	uint64_t gpa;
	uint64_t size;
};

struct FrontQueue {
	uint32_t   num;
	VringDesc *desc;
	uint16_t  *avail;
	uint16_t  *used;
	uint64_t   desc_gpa;
	uint16_t   avail_idx; /* the next avail entry the front end writes */
	uint16_t   last_used; /* the next used entry it reads */
	uint16_t   kicked;    /* avail_idx at the last doorbell decision */
	int        kick;      /* written by the guest's side */
	int        call;      /* written by the back end */
	uint64_t   buf_gpa;   /* slot i's buffer is at buf_gpa + i * buf_len */
	uint32_t   buf_len;
	uint64_t   ind_gpa;   /* slot i's indirect table (transmit) */
	uint32_t   free[VQ_NUM_MAX / 32]; /* transmit slots in flight, as bits */
	uint32_t   slots;
	uint16_t   freed[VQ_NUM_MAX]; /* receive slots to give back */
	uint32_t   nfreed;
};

struct Front {
	FrontCfg    cfg;
	int         sock;      /* the connection, -1 before */
	int         listen_fd; /* in server mode, -1 otherwise */
	FrontRegion region[2];
	FrontQueue  q[2];      /* 0 receive, 1 transmit, as the device numbers them */
	uint64_t    features;  /* what the front end set */
	uint64_t    protocol;
	uint64_t    sent, received, kicks;
};

/* Makes the guest memory and lays out empty rings; false with errno. */
bool front_init(Front *f, const FrontCfg &cfg);

/* Closes the connection and frees the memory. */
void front_free(Front *f);

/* Connects to a back end listening at path; 0 or -errno. */
int front_connect(Front *f, const char *path);

/* Listens at path (removing what was there) for the back end to connect. */
int front_listen(Front *f, const char *path);

/* Waits up to timeout_ms for the back end to connect; 0 or -errno. */
int front_accept(Front *f, int timeout_ms);

/* Drops the connection, keeping memory and rings, as QEMU that goes away. */
void front_disconnect(Front *f);

/* New guest memory and empty rings, keeping the connection, as a VMM that
 * starts its guest again on fresh memory; the set-up (front_handshake) is
 * the caller's to send. False with errno. */
bool front_renew(Front *f);

/*
 * Sends one request with its descriptors; with need_reply asks for an
 * answer (REPLY_ACK). Requests that answer on their own, and those that
 * ask for one, wait up to a few seconds for it into *reply. Returns 0, or
 * -errno (ETIMEDOUT, ECONNRESET) or, for an acknowledged request the back
 * end refused, -EREMOTEIO.
 */
int front_request(Front *f, uint32_t request, const void *payload, size_t len, const int *fds,
		  int nfds, bool need_reply, VhostMsg *reply);

/* The whole set-up, as QEMU does it for a virtio-net device: features,
 * owner, memory table, then each ring. 0 or -errno. */
int front_handshake(Front *f);

/* Sends SET_MEM_TABLE for the front end's regions. */
int front_send_mem_table(Front *f);

/* Sets up ring q (NUM, BASE, ADDR, KICK, CALL, ENABLE) from base. */
int front_setup_ring(Front *f, int q, uint16_t base);

/* Stops ring q (GET_VRING_BASE); the base to *base. */
int front_stop_ring(Front *f, int q, uint16_t *base);

/* Puts one frame into the transmit ring; with kick, rings the doorbell
 * when the back end wants it. -ENOSPC when every slot is in flight. */
int front_send(Front *f, const uint8_t *frame, size_t len, bool kick);

/* Waits up to timeout_ms for the back end to use a transmit slot, when
 * every one is in flight; 0 or -ETIMEDOUT. */
int front_wait_tx(Front *f, int timeout_ms);

/* Rings the transmit doorbell if the back end wants it. */
void front_kick(Front *f);

/* Gives every free receive buffer to the back end. */
void front_refill(Front *f);

/* Takes one received frame; waits up to timeout_ms for a call when none
 * is there. Its length, or -1 when none came. */
long front_recv(Front *f, uint8_t *buf, size_t cap, int timeout_ms);

/* The front end's pointer to guest address gpa, for hostile tests. */
uint8_t *front_gpa(Front *f, uint64_t gpa);

#endif

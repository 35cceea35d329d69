/*
 * vhost_msg.h: the messages of the vhost-user protocol (QEMU's
 * docs/interop/vhost-user) as they cross the Unix socket: a 12-byte header
 * of request, flags and payload size in the host's byte order, then the
 * payload. Reading and writing them are pure functions on buffers, so that
 * a fuzzer can drive them; the descriptors that travel beside a message
 * (SCM_RIGHTS) are the caller's business.
 */
#ifndef SWITCH_VHOST_MSG_H
#define SWITCH_VHOST_MSG_H

#include <cstddef>
#include <cstdint>

/* The low two bits of flags carry the protocol version, which is 1. */
constexpr uint32_t VHOST_VERSION = 1;
constexpr uint32_t VHOST_FLAG_VERSION_MASK = 0x3;
constexpr uint32_t VHOST_FLAG_REPLY = 1u << 2;
constexpr uint32_t VHOST_FLAG_NEED_REPLY = 1u << 3;

constexpr size_t VHOST_HDR_LEN = 12;
/* No message this back end reads is longer; a longer one is refused as a
 * protocol error rather than skipped, since its size may be a lie. */
constexpr size_t VHOST_PAYLOAD_MAX = 512;
/* The regions one SET_MEM_TABLE may carry, and so the descriptors. */
constexpr int VHOST_MEM_REGIONS_MAX = 8;
constexpr int VHOST_FDS_MAX = VHOST_MEM_REGIONS_MAX;

enum VhostRequest : uint32_t {
	VHOST_USER_GET_FEATURES = 1,
	VHOST_USER_SET_FEATURES = 2,
	VHOST_USER_SET_OWNER = 3,
	VHOST_USER_RESET_OWNER = 4,
	VHOST_USER_SET_MEM_TABLE = 5,
	VHOST_USER_SET_LOG_BASE = 6,
	VHOST_USER_SET_LOG_FD = 7,
	VHOST_USER_SET_VRING_NUM = 8,
	VHOST_USER_SET_VRING_ADDR = 9,
	VHOST_USER_SET_VRING_BASE = 10,
	VHOST_USER_GET_VRING_BASE = 11,
	VHOST_USER_SET_VRING_KICK = 12,
	VHOST_USER_SET_VRING_CALL = 13,
	VHOST_USER_SET_VRING_ERR = 14,
	VHOST_USER_GET_PROTOCOL_FEATURES = 15,
	VHOST_USER_SET_PROTOCOL_FEATURES = 16,
	VHOST_USER_GET_QUEUE_NUM = 17,
	VHOST_USER_SET_VRING_ENABLE = 18,
};

/* Feature bits of the device (virtio 1.x) and of the protocol. */
constexpr unsigned VIRTIO_NET_F_MRG_RXBUF = 15;
constexpr unsigned VIRTIO_RING_F_INDIRECT_DESC = 28;
constexpr unsigned VIRTIO_RING_F_EVENT_IDX = 29;
constexpr unsigned VHOST_USER_F_PROTOCOL_FEATURES = 30;
constexpr unsigned VIRTIO_F_VERSION_1 = 32;
constexpr unsigned VHOST_USER_PROTOCOL_F_MQ = 0;
constexpr unsigned VHOST_USER_PROTOCOL_F_REPLY_ACK = 3;

/* The SET_VRING_KICK/CALL/ERR payload: the ring in the low byte, and bit 8
 * set when no descriptor comes with the message. */
constexpr uint64_t VHOST_VRING_INDEX_MASK = 0xff;
constexpr uint64_t VHOST_VRING_NOFD = 1u << 8;

struct VhostVringState {
	uint32_t index;
	uint32_t num;
};
static_assert(sizeof(VhostVringState) == 8);

/* Ring addresses are the front end's own virtual addresses, not the guest's. */
struct VhostVringAddr {
	uint32_t index;
	uint32_t flags;
	uint64_t desc;
	uint64_t used;
	uint64_t avail;
	uint64_t log;
};
static_assert(sizeof(VhostVringAddr) == 40);

struct VhostMemRegion {
	uint64_t gpa;         /* where the guest sees it */
	uint64_t size;
	uint64_t uva;         /* where the front end has it mapped */
	uint64_t mmap_offset; /* where it starts in the descriptor sent with it */
};
static_assert(sizeof(VhostMemRegion) == 32);

struct VhostMemTable {
	uint32_t       nregions;
	uint32_t       padding;
	VhostMemRegion regions[VHOST_MEM_REGIONS_MAX];
};
static_assert(sizeof(VhostMemTable) == 8 + 32 * VHOST_MEM_REGIONS_MAX);

struct VhostMsg {
	uint32_t request;
	uint32_t flags;
	uint32_t size;
	union {
		uint64_t        u64;
		VhostVringState state;
		VhostVringAddr  addr;
		VhostMemTable   mem;
		uint8_t         raw[VHOST_PAYLOAD_MAX];
	} payload;
};

/* What a request carries, as its table in vhost_msg.cpp says. */
enum VhostPayload {
	VHOST_P_NONE,  /* nothing that is read */
	VHOST_P_U64,
	VHOST_P_STATE,
	VHOST_P_ADDR,
	VHOST_P_MEM,
	VHOST_P_ANY,   /* known, not served: read and refused */
};

struct VhostRequestInfo {
	uint32_t     request;
	const char  *name;
	VhostPayload payload;
	int          fds_max; /* descriptors it may come with */
	bool         replies; /* answers on its own, REPLY_ACK or not */
};

/* The table row of a request this back end knows, or nullptr. */
const VhostRequestInfo *vhost_request_info(uint32_t request);

/* A request's name for log lines ("SET_MEM_TABLE", or "request 77"); the
 * buffer is used for unknown ones only. */
const char *vhost_request_name(uint32_t request, char *buf, size_t len);

/*
 * Reads one message from the len bytes at buf into *msg. Returns the bytes
 * it took, 0 when more are needed, or a negative errno: EPROTO (wrong
 * version, a reply where a request was due, or the reverse), EMSGSIZE (a
 * payload longer than VHOST_PAYLOAD_MAX), EINVAL (a payload too short for
 * its request, or a memory table of no or too many regions). Requests
 * this back end does not know are read whole and left for the caller to
 * refuse. reply says which direction is expected.
 */
long vhost_msg_parse(const uint8_t *buf, size_t len, VhostMsg *msg, bool reply);

/* Writes a message of payload_len bytes (<= VHOST_PAYLOAD_MAX) to out
 * (VHOST_HDR_LEN + payload_len bytes) and returns its length. */
size_t vhost_msg_encode(uint32_t request, uint32_t flags, const void *payload, size_t payload_len,
			uint8_t *out);

#endif

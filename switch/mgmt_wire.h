/*
 * mgmt_wire.h: the messages that krix_switchctl and krix_switch exchange on
 * the management socket <dir>/mgmt. Private to the two of them; not
 * installed. Both ends run on one host, so every field is in host byte
 * order and error values are the host's own errno values.
 *
 * The socket is a SOCK_STREAM socket with the same permissions as the
 * control socket <dir>/ctl: whoever may attach a plug may manage the
 * switch, and nobody else.
 *
 * A conversation: the client connects and sends one request, a
 * KrixMgmtRequest followed by arg_len bytes of text (no NUL). The switch
 * answers with one KrixMgmtReplyHeader followed by count records of
 * record_size bytes each; the record type depends on the command. The
 * client may then send the next request on the same connection. The switch
 * reads no request while a reply is still owed.
 *
 *   command          port            text        reply records
 *   KRIX_MGMT_SHOW       0               -           one KrixMgmtShow
 *   KRIX_MGMT_PORTS      0               -           one KrixMgmtPort per port in use
 *   KRIX_MGMT_FDB        0 or a port     -           one KrixMgmtFdb per address
 *   KRIX_MGMT_ADD_TAP    0               TAP name    none
 *   KRIX_MGMT_DEL_PORT   the port        -           none
 *   KRIX_MGMT_FDB_FLUSH  0 or a port     -           none
 *   KRIX_MGMT_ADD_STREAM 0               socket path none
 *
 * A port of 0 means "all ports" where a port is optional; a port argument
 * that names no port in use gets ENXIO. A request with another version
 * gets a reply with error EPROTONOSUPPORT that carries the switch's own
 * version, so that a client can say which one it would need. A request
 * whose magic is wrong, whose text is longer than KRIX_MGMT_ARG_MAX or
 * holds a NUL, whose command is unknown (EOPNOTSUPP) or whose arguments do
 * not fit its command (EINVAL) gets an error reply without records, after
 * which the switch closes the connection: a byte stream cannot be read on
 * past a request it could not make sense of.
 *
 * The switch bounds what a client may cost it: at most KRIX_MGMT_CLIENTS
 * connections at once (one more is answered EBUSY and closed), a request
 * of at most KRIX_MGMT_REQUEST_MAX bytes, and KRIX_MGMT_TIMEOUT_MS in which
 * a client must complete its request or take its reply; a client that
 * does neither is dropped. It takes about one request per millisecond at
 * most, across all clients; more wait their turn.
 *
 * Every change to a layout or a meaning bumps KRIX_MGMT_VERSION. A new
 * command takes the next free number and changes nothing else.
 */
#ifndef KRIX_MGMT_WIRE_H
#define KRIX_MGMT_WIRE_H

#include <assert.h>
#include <stdint.h>

#define KRIX_MGMT_MAGIC 0x4b4d4754u /* "KMGT" */
#define KRIX_MGMT_VERSION 2
#define KRIX_MGMT_NAME "mgmt"

#define KRIX_MGMT_ARG_MAX 255
#define KRIX_MGMT_CLIENTS 4
#define KRIX_MGMT_TIMEOUT_MS 5000

#define KRIX_MGMT_DIR_LEN 112  /* the socket directory fits in a sun_path */
#define KRIX_MGMT_KIND_LEN 16
#define KRIX_MGMT_NAME_LEN 64  /* as long as a plug's description */

enum {
	KRIX_MGMT_SHOW = 1,
	KRIX_MGMT_PORTS = 2,
	KRIX_MGMT_FDB = 3,
	KRIX_MGMT_ADD_TAP = 4,
	KRIX_MGMT_DEL_PORT = 5,
	KRIX_MGMT_FDB_FLUSH = 6,
	KRIX_MGMT_ADD_STREAM = 7, /* connect to a peer that listens at the path */
};

typedef struct {
	uint32_t magic;   /* KRIX_MGMT_MAGIC */
	uint16_t version; /* KRIX_MGMT_VERSION */
	uint16_t command; /* KRIX_MGMT_SHOW, ... */
	int32_t  port;    /* the port argument, 0 when none is given */
	uint32_t arg_len; /* bytes of text that follow, at most KRIX_MGMT_ARG_MAX */
} KrixMgmtRequest;

#define KRIX_MGMT_REQUEST_MAX (sizeof(KrixMgmtRequest) + KRIX_MGMT_ARG_MAX)

typedef struct {
	uint32_t magic;       /* KRIX_MGMT_MAGIC */
	uint16_t version;     /* the switch's KRIX_MGMT_VERSION */
	uint16_t command;     /* the request's command; 0 when it was unreadable */
	int32_t  error;       /* 0, or the errno value the command failed with */
	uint32_t count;       /* records that follow; 0 with an error */
	uint32_t record_size; /* the size of each record */
	uint32_t reserved;    /* 0 */
} KrixMgmtReplyHeader;

/* All times are in milliseconds. */
typedef struct {
	char     dir[KRIX_MGMT_DIR_LEN]; /* the socket directory, NUL-terminated */
	int32_t  pid;
	uint32_t ports_used;   /* ports with a plug or device on them */
	uint32_t ports_total;  /* krix_switch -n */
	uint32_t fdb_entries;  /* addresses learned and not aged out */
	uint32_t fdb_capacity; /* the most the table can hold */
	uint32_t reserved;
	uint64_t uptime_ms;
	uint64_t ageing_ms;   /* krix_switch -a */
	uint64_t hold_off_ms; /* krix_switch -H */
	uint64_t wait_ms;     /* krix_switch -w */
} KrixMgmtShow;

/*
 * Received and sent are seen from the switch: rx counts the frames that
 * came in from the port, tx those that went out to it. A frame that is
 * dropped is counted once, under its cause, and not as sent or received:
 * drop_queue, the port's output was full; drop_size, a frame from the port
 * outside the carried sizes; drop_source, a frame from the port whose source
 * address was a group address or all zeros.
 */
typedef struct {
	int32_t  port;
	int32_t  pid;                     /* of a plug or stream peer; 0 for a TAP device */
	char     kind[KRIX_MGMT_KIND_LEN]; /* "plug", "tap", "stream", ...; NUL-terminated */
	char     name[KRIX_MGMT_NAME_LEN]; /* description or device name; NUL-terminated */
	uint64_t attached_ms;             /* how long ago the port was taken */
	uint64_t rx_frames, rx_bytes;
	uint64_t tx_frames, tx_bytes;
	uint64_t drop_queue, drop_size, drop_source;
	uint64_t held_ms; /* how long the port's frames have waited for a slower plug, in all */
} KrixMgmtPort;

typedef struct {
	uint64_t age_ms; /* since the address was last seen */
	int32_t  port;
	uint8_t  mac[6];
	uint8_t  reserved[6];
} KrixMgmtFdb;

static_assert(sizeof(KrixMgmtRequest) == 16, "request layout is part of the wire format");
static_assert(sizeof(KrixMgmtReplyHeader) == 24, "reply layout is part of the wire format");
static_assert(sizeof(KrixMgmtShow) == 168, "show layout is part of the wire format");
static_assert(sizeof(KrixMgmtPort) == 160, "port layout is part of the wire format");
static_assert(sizeof(KrixMgmtFdb) == 24, "fdb layout is part of the wire format");

#endif

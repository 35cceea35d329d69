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
 * KrixMgmtRequest followed by arg_len bytes of text. The switch answers
 * with one KrixMgmtReplyHeader followed by count records of record_size
 * bytes each; the record type depends on the command (KRIX_MGMT_COMMANDS
 * below). The client may then send the next request on the same
 * connection. The switch reads no request while a reply is still owed.
 *
 * Two commands turn the connection into a stream that lasts as long as the
 * client wants it: capture, whose request carries a KrixCaptureRequest and
 * a filter program instead of text (capture_wire.h), and monitor. After a
 * reply header without records the switch sends capture records
 * (capture_wire.h) or events (event_wire.h), and reads nothing more but
 * the end of the client's sending, which ends a capture. Such a connection
 * no longer counts against KRIX_MGMT_CLIENTS.
 *
 * The text is one word, or for a command that takes two, two words with one
 * NUL between them; it never ends in a NUL, and no word is empty. A port of
 * 0 means "all ports" where a port is optional; a port argument that names
 * no port in use gets ENXIO. A request with another version gets a reply
 * with error EPROTONOSUPPORT that carries the switch's own version, so that
 * a client can say which one it would need. A request whose magic is
 * wrong, whose text is longer than KRIX_MGMT_ARG_MAX, whose command is
 * unknown (EOPNOTSUPP) or whose arguments do not fit its command (EINVAL)
 * gets an error reply without records, after which the switch closes the
 * connection: a byte stream cannot be read on past a request it could not
 * make sense of.
 *
 * The switch bounds what a client may cost it: at most KRIX_MGMT_CLIENTS
 * connections at once, a request of at most KRIX_MGMT_REQUEST_MAX bytes,
 * and KRIX_MGMT_TIMEOUT_MS in which a client must complete its request or
 * take its reply (a new connection has a second for its first request); a
 * client that does neither is dropped. When every slot is taken, a client
 * that waits for its next request gives way to a new one; a user other
 * than root holds at most half of the slots, and all such users together
 * all but one, which is kept for root. A newcomer for whom no slot can be
 * had is answered EBUSY and closed. It takes about one request per millisecond at
 * most, across all clients; more wait their turn.
 *
 * How the protocol grows. A reply says how long its records are, and a
 * reader takes them as that long: fields that lie beyond a record's size
 * are absent (the switch is older than the reader), and bytes beyond the
 * fields the reader knows are skipped (the switch is newer). So a new field
 * goes at the end of its record, and changes nothing else; a new command is
 * a new row of KRIX_MGMT_COMMANDS, with a number never used before, and an
 * older switch answers it EOPNOTSUPP. KRIX_MGMT_VERSION changes only when a
 * reader of the old version would misread the new one: a field that moves,
 * changes its type or its meaning, or a change to the headers.
 */
#ifndef KRIX_MGMT_WIRE_H
#define KRIX_MGMT_WIRE_H

#include "counters.h"

#include <assert.h>
#include <stdint.h>

#define KRIX_MGMT_MAGIC 0x4b4d4754u /* "KMGT" */
#define KRIX_MGMT_VERSION 3
#define KRIX_MGMT_NAME "mgmt"

#define KRIX_MGMT_ARG_MAX 255
#define KRIX_MGMT_CLIENTS 4
#define KRIX_MGMT_TIMEOUT_MS 5000

#define KRIX_MGMT_DIR_LEN 112  /* the socket directory fits in a sun_path */
#define KRIX_MGMT_KIND_LEN 16
#define KRIX_MGMT_NAME_LEN 64  /* as long as a plug's description */
#define KRIX_MGMT_RECORD_MAX 65536 /* the longest record a reader takes */

/*
 * The commands: X(ID, ident, number, name, synopsis, args, reply), one row
 * per command, shared by the switch (which serves KRIX_MGMT_<ID> with its
 * cmd_<ident>) and krix_switchctl (which offers it as name). args says what
 * the request carries, reply which records answer it (mgmt_proto.h):
 *
 *   ARGS_NONE        no port, no text
 *   ARGS_NAME        a name (a TAP device)
 *   ARGS_PATH        an absolute socket path
 *   ARGS_PATH_PEER   an absolute socket path, and another one or none
 *   ARGS_CLIENT_PATH an absolute socket path, and the word "client" or none
 *   ARGS_PORT        a port, required
 *   ARGS_OPT_PORT    a port, or 0 for all
 *   ARGS_PORT_OPTION a port given as -p PORT, or 0 for all
 *   ARGS_COUNT       a count, as decimal digits
 *   ARGS_FLUSH       a port, or 0 for all, and the word "static" or none
 *   ARGS_MAC         a unicast MAC address as text, 52:54:00:12:34:56
 *   ARGS_MAC_PORT    such an address and a port, required
 *   ARGS_CAPTURE     a port, or 0 for all, and instead of text a
 *                    KrixCaptureRequest with its program, at most
 *                    KRIX_MGMT_BODY_MAX bytes, whose port is the same
 *
 *   REPLY_NONE       no records
 *   REPLY_SHOW       one KrixMgmtShow
 *   REPLY_PORTS      one KrixMgmtPort per port in use
 *   REPLY_FDB        one KrixMgmtFdb per address learned
 *   REPLY_CAPTURE    no records, then capture records until the end
 *   REPLY_EVENTS     no records, then events until the client goes
 *
 * A number, once used, is never given to another command.
 */
#define KRIX_MGMT_COMMANDS(X)                                                                      \
	X(SHOW, show, 1, "show", "show", ARGS_NONE, REPLY_SHOW)                                    \
	X(PORTS, ports, 2, "ports", "ports", ARGS_NONE, REPLY_PORTS)                               \
	X(FDB, fdb, 3, "fdb", "fdb [-p PORT]", ARGS_PORT_OPTION, REPLY_FDB)                        \
	X(ADD_TAP, add_tap, 4, "add-tap", "add-tap NAME", ARGS_NAME, REPLY_NONE)                   \
	X(DEL_PORT, del_port, 5, "del-port", "del-port PORT", ARGS_PORT, REPLY_NONE)               \
	X(FDB_FLUSH, fdb_flush, 6, "fdb-flush", "fdb-flush [--static] [PORT]", ARGS_FLUSH, REPLY_NONE) \
	X(ADD_STREAM, add_stream, 7, "add-stream", "add-stream PATH", ARGS_PATH, REPLY_NONE)        \
	X(ADD_DGRAM, add_dgram, 8, "add-dgram", "add-dgram PATH [PEER]", ARGS_PATH_PEER, REPLY_NONE) \
	X(MAX_LEARNED, max_learned, 9, "max-learned", "max-learned COUNT", ARGS_COUNT, REPLY_NONE) \
	X(ADD_VHOST, add_vhost, 10, "add-vhost", "add-vhost [--client] PATH", ARGS_CLIENT_PATH,      \
	  REPLY_NONE)                                                                              \
	X(CAPTURE, capture, 11, "capture",                                                         \
	  "capture [-w FILE] [-c COUNT] [-s SNAPLEN] [-Q in|out|inout] [--nano] PORT|all [FILTER]",  \
	  ARGS_CAPTURE, REPLY_CAPTURE)                                                             \
	X(MONITOR, monitor, 12, "monitor", "monitor [-j]", ARGS_NONE, REPLY_EVENTS)                \
	X(METRICS, metrics, 13, "metrics", "metrics", ARGS_NONE, REPLY_PORTS)                      \
	X(FDB_ADD, fdb_add, 14, "fdb-add", "fdb-add MAC PORT", ARGS_MAC_PORT, REPLY_NONE)          \
	X(FDB_DEL, fdb_del, 15, "fdb-del", "fdb-del MAC", ARGS_MAC, REPLY_NONE)

#define KRIX_MGMT_ENUM(ID, ident, number, ...) KRIX_MGMT_##ID = number,
enum { KRIX_MGMT_COMMANDS(KRIX_MGMT_ENUM) };

typedef struct {
	uint32_t magic;   /* KRIX_MGMT_MAGIC */
	uint16_t version; /* KRIX_MGMT_VERSION */
	uint16_t command; /* KRIX_MGMT_SHOW, ... */
	int32_t  port;    /* the port argument, 0 when none is given */
	uint32_t arg_len; /* bytes of text that follow, at most KRIX_MGMT_ARG_MAX,
			     or of a capture's body, at most KRIX_MGMT_BODY_MAX */
} KrixMgmtRequest;

/* A capture's request and the longest program it may carry (bpf.h). */
#define KRIX_MGMT_BODY_MAX (16 + 4096 * 8)
#define KRIX_MGMT_REQUEST_MAX (sizeof(KrixMgmtRequest) + KRIX_MGMT_BODY_MAX)

typedef struct {
	uint32_t magic;       /* KRIX_MGMT_MAGIC */
	uint16_t version;     /* the switch's KRIX_MGMT_VERSION */
	uint16_t command;     /* the request's command; 0 when it was unreadable */
	int32_t  error;       /* 0, or the errno value the command failed with */
	uint32_t count;       /* records that follow; 0 with an error */
	uint32_t record_size; /* the size of each record, at most KRIX_MGMT_RECORD_MAX */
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
	uint64_t max_learned; /* krix_switch -L: addresses one port may hold; 0: no limit */
} KrixMgmtShow;

/* A port in use and its counters, which counters.h lists and explains. */
typedef struct {
	int32_t  port;
	int32_t  pid;                     /* of a plug or stream peer; 0 for a TAP device */
	char     kind[KRIX_MGMT_KIND_LEN]; /* "plug", "tap", "stream", ...; NUL-terminated */
	char     name[KRIX_MGMT_NAME_LEN]; /* description or device name; NUL-terminated */
	uint64_t attached_ms;             /* how long ago the port was taken */
	KRIX_PORT_COUNTERS(KRIX_COUNTER_FIELD)
} KrixMgmtPort;

/* Flags of an address. */
#define KRIX_MGMT_FDB_STATIC 1 /* pinned by fdb-add: never ages, never moves */

typedef struct {
	uint64_t age_ms; /* since the address was last seen; 0 for a static one */
	int32_t  port;
	uint8_t  mac[6];
	uint8_t  flags; /* KRIX_MGMT_FDB_STATIC */
	uint8_t  reserved[5];
} KrixMgmtFdb;

static_assert(sizeof(KrixMgmtRequest) == 16, "request layout is part of the wire format");
static_assert(sizeof(KrixMgmtReplyHeader) == 24, "reply layout is part of the wire format");
static_assert(sizeof(KrixMgmtShow) == 176, "show layout is part of the wire format");
static_assert(sizeof(KrixMgmtPort) == 96 + 8 * KRIX_PORT_COUNTER_COUNT,
	      "port layout is part of the wire format: the counters follow the fixed fields");
static_assert(sizeof(KrixMgmtFdb) == 24, "fdb layout is part of the wire format");

#endif

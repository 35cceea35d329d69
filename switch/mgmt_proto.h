/*
 * mgmt_proto.h: reading and writing the management messages of
 * mgmt_wire.h, and the one table of commands and record fields that the
 * switch and krix_switchctl share. Pure functions on buffers, shared by the
 * switch, by krix_switchctl, by the tests and by the fuzz harness.
 */
#ifndef SWITCH_MGMT_PROTO_H
#define SWITCH_MGMT_PROTO_H

#include "capture_proto.h"
#include "mgmt_wire.h"

#include <cstddef>
#include <cstdint>

/* What a request carries (mgmt_wire.h, KRIX_MGMT_COMMANDS). */
enum MgmtArgs {
	ARGS_NONE,
	ARGS_NAME,
	ARGS_PATH,
	ARGS_PATH_PEER,
	ARGS_CLIENT_PATH,
	ARGS_PORT,
	ARGS_OPT_PORT,
	ARGS_PORT_OPTION,
	ARGS_COUNT,
	ARGS_FLUSH,
	ARGS_MAC,
	ARGS_MAC_PORT,
	ARGS_CAPTURE,
};

/* Which records answer a request. */
enum MgmtReply { REPLY_NONE, REPLY_SHOW, REPLY_PORTS, REPLY_FDB, REPLY_CAPTURE, REPLY_EVENTS };

/* How a field of a record is read and shown. */
enum MgmtFieldType {
	MGMT_I32,
	MGMT_U32,
	MGMT_U64,
	MGMT_SEC,  /* milliseconds on the wire, shown as seconds */
	MGMT_TEXT, /* NUL-terminated within its size */
	MGMT_MAC,
	MGMT_BOOL, /* a byte, true when not 0 */
};

/* One field of a reply record: its name in every output and where it is. */
struct MgmtField {
	const char   *name;
	MgmtFieldType type;
	size_t        offset;
	size_t        size;
};

/* A kind of reply record and its fields, in the order shown. */
struct MgmtRecord {
	MgmtReply         reply;
	const char       *key;  /* the JSON member holding a table of them; null: one object */
	uint32_t          size; /* as this build writes it */
	const MgmtField  *fields;
	size_t            nfields;
};

/* One row of KRIX_MGMT_COMMANDS. */
struct MgmtCommand {
	uint16_t    command;
	const char *name;
	const char *synopsis;
	MgmtArgs    args;
	MgmtReply   reply;
};

/* The row of command, or nullptr when the command is unknown. */
const MgmtCommand *mgmt_command(uint16_t command);

/* The row named name, or nullptr. */
const MgmtCommand *mgmt_command_named(const char *name);

/* Every row, and how many there are. */
const MgmtCommand *mgmt_commands(size_t *n);

/* The record of reply, or nullptr for REPLY_NONE. */
const MgmtRecord *mgmt_record(MgmtReply reply);

/* The rules a command's arguments follow, derived from its MgmtArgs. */
bool mgmt_port_required(const MgmtCommand &c);
bool mgmt_port_allowed(const MgmtCommand &c);
int mgmt_words_max(const MgmtCommand &c); /* words of text; at least one when above 0 */

/* A request as the switch acts on it. */
struct MgmtRequest {
	uint16_t command;
	int32_t  port;
	char     arg[KRIX_MGMT_ARG_MAX + 1];  /* the first word, empty when none */
	char     arg2[KRIX_MGMT_ARG_MAX + 1]; /* the second word, empty when none */
	const uint8_t *body; /* ARGS_CAPTURE: the request's body, within the buffer read */
	uint32_t body_len;
};

/*
 * Reads one request from the first len bytes of buf. Returns its size once
 * it is whole, 0 while more bytes are needed, or a negative errno when it
 * is malformed: EPROTO (not a request), EPROTONOSUPPORT (another version),
 * EMSGSIZE (text too long), EOPNOTSUPP (unknown command), EINVAL
 * (arguments that do not fit the command: a MAC address that is not one,
 * a capture whose program the switch would not run).
 */
long mgmt_parse_request(const uint8_t *buf, size_t len, MgmtRequest *req);

/* Writes a capture request for setup into buf (KRIX_MGMT_REQUEST_MAX bytes);
 * returns its size. */
size_t mgmt_encode_capture(const CaptureSetup &setup, uint8_t *buf);

/* Reads a MAC address written as six pairs of hex digits with ":" between
 * them into mac; false when text is not one. */
bool mgmt_parse_mac(const char *text, uint8_t *mac);

/* Writes a request into buf (KRIX_MGMT_REQUEST_MAX bytes) with the words
 * arg and arg2 (each may be null); returns its size, or 0 when the text is
 * longer than KRIX_MGMT_ARG_MAX. */
size_t mgmt_encode_request(uint16_t command, int32_t port, const char *arg, const char *arg2,
			   uint8_t *buf);

/* A reply header for command. */
KrixMgmtReplyHeader mgmt_reply_header(uint16_t command, int error, uint32_t count,
				      uint32_t record_size);

/*
 * Checks a reply header against the command it answers: 0 when it is
 * well-formed, or a negative errno: EPROTO (not a reply, another command,
 * records where none belong or of no usable size), EPROTONOSUPPORT
 * (another version). Records of any size from 1 to KRIX_MGMT_RECORD_MAX
 * are well-formed: mgmt_record_read takes what it knows of them.
 */
int mgmt_check_reply(const KrixMgmtReplyHeader &h, uint16_t command);

/*
 * Copies a record of record_size bytes into out, a record of out_size bytes
 * as this build knows it: the fields it holds are copied, the rest of out is
 * zeroed, and the bytes beyond out_size are skipped. Returns how many bytes
 * of out the record filled; a field is present when it lies within them.
 */
size_t mgmt_record_read(const uint8_t *rec, uint32_t record_size, void *out, size_t out_size);

/* True when field f lies within the first filled bytes of its record. */
bool mgmt_field_present(const MgmtField &f, size_t filled);

#endif

/*
 * mgmt_proto.h: reading and writing the management messages of
 * mgmt_wire.h. Pure functions on buffers, shared by the switch, by
 * krix_switchctl and by the fuzz harness.
 */
#ifndef SWITCH_MGMT_PROTO_H
#define SWITCH_MGMT_PROTO_H

#include "mgmt_wire.h"

#include <cstddef>
#include <cstdint>

/* What each command takes and what its reply holds. */
struct MgmtCommand {
	uint16_t command;
	bool     port_required; /* a port of at least 1 must be given */
	bool     port_allowed;  /* a port may be given (0 = all) */
	bool     arg_required;  /* a text of at least one byte must follow */
	uint32_t record_size;   /* of each reply record; 0 = no records */
};

/* The row of command, or nullptr when the command is unknown. */
const MgmtCommand *mgmt_command(uint16_t command);

/* A request as the switch acts on it. */
struct MgmtRequest {
	uint16_t command;
	int32_t  port;
	char     arg[KRIX_MGMT_ARG_MAX + 1]; /* NUL-terminated, empty when none */
};

/*
 * Reads one request from the first len bytes of buf. Returns its size once
 * it is whole, 0 while more bytes are needed, or a negative errno when it
 * is malformed: EPROTO (not a request), EPROTONOSUPPORT (another version),
 * EMSGSIZE (text too long), EOPNOTSUPP (unknown command), EINVAL
 * (arguments that do not fit the command).
 */
long mgmt_parse_request(const uint8_t *buf, size_t len, MgmtRequest *req);

/* Writes a request into buf (KRIX_MGMT_REQUEST_MAX bytes); returns its
 * size, or 0 when arg is longer than KRIX_MGMT_ARG_MAX. arg may be null. */
size_t mgmt_encode_request(uint16_t command, int32_t port, const char *arg, uint8_t *buf);

/* A reply header for command. */
KrixMgmtReplyHeader mgmt_reply_header(uint16_t command, int error, uint32_t count,
				      uint32_t record_size);

/*
 * Checks a reply header against the command it answers: 0 when it is
 * well-formed, or a negative errno: EPROTO (not a reply, another command, or
 * records of the wrong size), EPROTONOSUPPORT (another version).
 */
int mgmt_check_reply(const KrixMgmtReplyHeader &h, uint16_t command);

#endif

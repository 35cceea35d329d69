/*
 * mgmt_proto.cpp: the management messages. A request is checked here in
 * full, before the switch acts on any of it, so that the code that acts on
 * it may trust every field.
 */
#include "mgmt_proto.h"

#include <cerrno>
#include <cstring>

namespace {

const MgmtCommand COMMANDS[] = {
	{KRIX_MGMT_SHOW, false, false, false, sizeof(KrixMgmtShow)},
	{KRIX_MGMT_PORTS, false, false, false, sizeof(KrixMgmtPort)},
	{KRIX_MGMT_FDB, false, true, false, sizeof(KrixMgmtFdb)},
	{KRIX_MGMT_ADD_TAP, false, false, true, 0},
	{KRIX_MGMT_DEL_PORT, true, true, false, 0},
	{KRIX_MGMT_FDB_FLUSH, false, true, false, 0},
	{KRIX_MGMT_ADD_STREAM, false, false, true, 0},
};

bool mgmt_args_fit(const MgmtCommand &c, int32_t port, const uint8_t *arg, uint32_t arg_len)
{
	if (port < 0 || (port != 0 && !c.port_allowed) || (port == 0 && c.port_required))
		return false;
	if (arg_len > 0 && !c.arg_required)
		return false;
	if (arg_len == 0 && c.arg_required)
		return false;
	return memchr(arg, '\0', arg_len) == nullptr;
}

} // namespace

const MgmtCommand *mgmt_command(uint16_t command)
{
	for (const MgmtCommand &c : COMMANDS)
		if (c.command == command)
			return &c;
	return nullptr;
}

long mgmt_parse_request(const uint8_t *buf, size_t len, MgmtRequest *req)
{
	KrixMgmtRequest h;
	uint32_t magic;

	/* Garbage is turned away at its first four bytes, not after sixteen. */
	if (len >= sizeof(magic)) {
		memcpy(&magic, buf, sizeof(magic));
		if (magic != KRIX_MGMT_MAGIC)
			return -EPROTO;
	}
	if (len < sizeof(h))
		return 0;
	memcpy(&h, buf, sizeof(h));
	if (h.version != KRIX_MGMT_VERSION)
		return -EPROTONOSUPPORT;
	if (h.arg_len > KRIX_MGMT_ARG_MAX)
		return -EMSGSIZE;
	if (len < sizeof(h) + h.arg_len)
		return 0;
	const MgmtCommand *c = mgmt_command(h.command);
	if (c == nullptr)
		return -EOPNOTSUPP;
	const uint8_t *arg = buf + sizeof(h);
	if (!mgmt_args_fit(*c, h.port, arg, h.arg_len))
		return -EINVAL;
	req->command = h.command;
	req->port = h.port;
	memcpy(req->arg, arg, h.arg_len);
	req->arg[h.arg_len] = '\0';
	return (long)(sizeof(h) + h.arg_len);
}

size_t mgmt_encode_request(uint16_t command, int32_t port, const char *arg, uint8_t *buf)
{
	size_t arg_len = arg == nullptr ? 0 : strlen(arg);

	if (arg_len > KRIX_MGMT_ARG_MAX)
		return 0;
	KrixMgmtRequest h = {KRIX_MGMT_MAGIC, KRIX_MGMT_VERSION, command, port, (uint32_t)arg_len};
	memcpy(buf, &h, sizeof(h));
	if (arg_len > 0)
		memcpy(buf + sizeof(h), arg, arg_len);
	return sizeof(h) + arg_len;
}

KrixMgmtReplyHeader mgmt_reply_header(uint16_t command, int error, uint32_t count,
				      uint32_t record_size)
{
	return {KRIX_MGMT_MAGIC, KRIX_MGMT_VERSION, command, error, count, record_size, 0};
}

int mgmt_check_reply(const KrixMgmtReplyHeader &h, uint16_t command)
{
	if (h.magic != KRIX_MGMT_MAGIC)
		return -EPROTO;
	if (h.version != KRIX_MGMT_VERSION)
		return -EPROTONOSUPPORT;
	/* A refusal may come before the switch has read the command. */
	if (h.error != 0)
		return h.error > 0 && h.count == 0 && (h.command == command || h.command == 0) ? 0
											  : -EPROTO;
	const MgmtCommand *c = mgmt_command(command);
	if (c == nullptr || h.command != command || h.record_size != c->record_size)
		return -EPROTO;
	if (c->record_size == 0 && h.count != 0)
		return -EPROTO;
	return 0;
}

/*
 * vhost_msg.cpp: reading and writing vhost-user messages. The one table
 * below says what every known request carries; the reader checks a
 * message against its row before anything acts on it.
 */
#include "vhost_msg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr VhostRequestInfo REQUESTS[] = {
	{VHOST_USER_GET_FEATURES, "GET_FEATURES", VHOST_P_NONE, 0, true},
	{VHOST_USER_SET_FEATURES, "SET_FEATURES", VHOST_P_U64, 0, false},
	{VHOST_USER_SET_OWNER, "SET_OWNER", VHOST_P_NONE, 0, false},
	{VHOST_USER_RESET_OWNER, "RESET_OWNER", VHOST_P_NONE, 0, false},
	{VHOST_USER_SET_MEM_TABLE, "SET_MEM_TABLE", VHOST_P_MEM, VHOST_MEM_REGIONS_MAX, false},
	/* Logging for migration is not offered, so its two requests are
	 * refused; the log base comes with a descriptor that is closed. */
	{VHOST_USER_SET_LOG_BASE, "SET_LOG_BASE", VHOST_P_ANY, 1, false},
	{VHOST_USER_SET_LOG_FD, "SET_LOG_FD", VHOST_P_ANY, 1, false},
	{VHOST_USER_SET_VRING_NUM, "SET_VRING_NUM", VHOST_P_STATE, 0, false},
	{VHOST_USER_SET_VRING_ADDR, "SET_VRING_ADDR", VHOST_P_ADDR, 0, false},
	{VHOST_USER_SET_VRING_BASE, "SET_VRING_BASE", VHOST_P_STATE, 0, false},
	{VHOST_USER_GET_VRING_BASE, "GET_VRING_BASE", VHOST_P_STATE, 0, true},
	{VHOST_USER_SET_VRING_KICK, "SET_VRING_KICK", VHOST_P_U64, 1, false},
	{VHOST_USER_SET_VRING_CALL, "SET_VRING_CALL", VHOST_P_U64, 1, false},
	{VHOST_USER_SET_VRING_ERR, "SET_VRING_ERR", VHOST_P_U64, 1, false},
	{VHOST_USER_GET_PROTOCOL_FEATURES, "GET_PROTOCOL_FEATURES", VHOST_P_NONE, 0, true},
	{VHOST_USER_SET_PROTOCOL_FEATURES, "SET_PROTOCOL_FEATURES", VHOST_P_U64, 0, false},
	{VHOST_USER_GET_QUEUE_NUM, "GET_QUEUE_NUM", VHOST_P_NONE, 0, true},
	{VHOST_USER_SET_VRING_ENABLE, "SET_VRING_ENABLE", VHOST_P_STATE, 0, false},
};

size_t payload_min(VhostPayload p)
{
	switch (p) {
	case VHOST_P_U64:
		return sizeof(uint64_t);
	case VHOST_P_STATE:
		return sizeof(VhostVringState);
	case VHOST_P_ADDR:
		return sizeof(VhostVringAddr);
	case VHOST_P_MEM:
		return 8 + sizeof(VhostMemRegion);
	case VHOST_P_NONE:
	case VHOST_P_ANY:
		break;
	}
	return 0;
}

/* A memory table names between one and VHOST_MEM_REGIONS_MAX regions,
 * all of which its size must hold. */
bool mem_table_fits(const VhostMsg &m)
{
	uint32_t n = m.payload.mem.nregions;
	return n >= 1 && n <= VHOST_MEM_REGIONS_MAX && m.size >= 8 + n * sizeof(VhostMemRegion);
}

} // namespace

const VhostRequestInfo *vhost_request_info(uint32_t request)
{
	for (const VhostRequestInfo &r : REQUESTS)
		if (r.request == request)
			return &r;
	return nullptr;
}

const char *vhost_request_name(uint32_t request, char *buf, size_t len)
{
	const VhostRequestInfo *r = vhost_request_info(request);
	if (r)
		return r->name;
	snprintf(buf, len, "request %u", request);
	return buf;
}

long vhost_msg_parse(const uint8_t *buf, size_t len, VhostMsg *msg, bool reply)
{
	if (len < VHOST_HDR_LEN)
		return 0;
	memcpy(&msg->request, buf, 4);
	memcpy(&msg->flags, buf + 4, 4);
	memcpy(&msg->size, buf + 8, 4);
	if ((msg->flags & VHOST_FLAG_VERSION_MASK) != VHOST_VERSION)
		return -EPROTO;
	if (bool(msg->flags & VHOST_FLAG_REPLY) != reply)
		return -EPROTO;
	if (msg->size > VHOST_PAYLOAD_MAX)
		return -EMSGSIZE;
	if (len < VHOST_HDR_LEN + msg->size)
		return 0;
	/* Bytes a short payload did not carry read as zero, never as what an
	 * earlier message left. */
	memset(&msg->payload, 0, sizeof(msg->payload));
	memcpy(msg->payload.raw, buf + VHOST_HDR_LEN, msg->size);
	const VhostRequestInfo *r = vhost_request_info(msg->request);
	if (r && !reply) {
		if (msg->size < payload_min(r->payload))
			return -EINVAL;
		if (r->payload == VHOST_P_MEM && !mem_table_fits(*msg))
			return -EINVAL;
	}
	return long(VHOST_HDR_LEN + msg->size);
}

size_t vhost_msg_encode(uint32_t request, uint32_t flags, const void *payload, size_t payload_len,
			uint8_t *out)
{
	uint32_t size = uint32_t(payload_len);

	memcpy(out, &request, 4);
	memcpy(out + 4, &flags, 4);
	memcpy(out + 8, &size, 4);
	if (payload_len)
		memcpy(out + VHOST_HDR_LEN, payload, payload_len);
	return VHOST_HDR_LEN + payload_len;
}

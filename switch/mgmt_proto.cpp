/*
 * mgmt_proto.cpp: the management messages. A request is checked here in
 * full, before the switch acts on any of it, so that the code that acts on
 * it may trust every field.
 */
#include "mgmt_proto.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// The build fails unless the body limit of a capture and the body limit of a request agree, so an
// encoded capture request always fits the body the parser accepts.
static_assert(CAPTURE_REQUEST_MAX == KRIX_MGMT_BODY_MAX, "a capture's request fits in a request body");

namespace {

// Each row of KRIX_MGMT_COMMANDS becomes one MgmtCommand, dropping ident and number;
// KRIX_MGMT_##ID is the enum constant whose value is that number.
#define MGMT_ROW(ID, ident, number, name, synopsis, args, reply) \
	{KRIX_MGMT_##ID, name, synopsis, args, reply},

const MgmtCommand COMMANDS[] = {KRIX_MGMT_COMMANDS(MGMT_ROW)};

// Offset and size are what mgmt_field_present later compares with the bytes a reply record
// actually filled.
#define FIELD(T, member, name, type) {name, type, offsetof(T, member), sizeof(T::member)}
// Each counter is shown under its member's own spelling and read as a 64-bit unsigned value; the
// trailing comma lets the macro expand across the whole counter list.
#define COUNTER_FIELD(name, unit, help) FIELD(KrixMgmtPort, name, #name, MGMT_U64),
// Expands to a table and its element count, filling MgmtRecord's fields and nfields together.
#define FIELDS(f) f, sizeof(f) / sizeof(f[0])

const MgmtField SHOW_FIELDS[] = {
	FIELD(KrixMgmtShow, dir, "dir", MGMT_TEXT),
	FIELD(KrixMgmtShow, pid, "pid", MGMT_I32),
	FIELD(KrixMgmtShow, uptime_ms, "uptime", MGMT_SEC),
	FIELD(KrixMgmtShow, ports_used, "ports_used", MGMT_U32),
	FIELD(KrixMgmtShow, ports_total, "ports_total", MGMT_U32),
	FIELD(KrixMgmtShow, fdb_entries, "fdb_entries", MGMT_U32),
	FIELD(KrixMgmtShow, fdb_capacity, "fdb_capacity", MGMT_U32),
	FIELD(KrixMgmtShow, ageing_ms, "ageing", MGMT_SEC),
	FIELD(KrixMgmtShow, hold_off_ms, "hold_off", MGMT_SEC),
	FIELD(KrixMgmtShow, wait_ms, "wait_ms", MGMT_U64),
	FIELD(KrixMgmtShow, max_learned, "max_learned", MGMT_U64),
};

/* The fixed fields, then every counter of counters.h under its own name. */
const MgmtField PORT_FIELDS[] = {
	FIELD(KrixMgmtPort, port, "port", MGMT_I32),
	FIELD(KrixMgmtPort, kind, "kind", MGMT_TEXT),
	FIELD(KrixMgmtPort, name, "name", MGMT_TEXT),
	FIELD(KrixMgmtPort, pid, "pid", MGMT_I32),
	FIELD(KrixMgmtPort, attached_ms, "attached", MGMT_SEC),
	KRIX_PORT_COUNTERS(COUNTER_FIELD)
};

const MgmtField FDB_FIELDS[] = {
	FIELD(KrixMgmtFdb, mac, "mac", MGMT_MAC),
	FIELD(KrixMgmtFdb, port, "port", MGMT_I32),
	FIELD(KrixMgmtFdb, age_ms, "age", MGMT_SEC),
	FIELD(KrixMgmtFdb, flags, "static", MGMT_BOOL),
};

// Replies without a row here, such as REPLY_CAPTURE and REPLY_EVENTS, make mgmt_record return
// nullptr.
const MgmtRecord RECORDS[] = {
	{REPLY_SHOW, nullptr, sizeof(KrixMgmtShow), FIELDS(SHOW_FIELDS)},
	{REPLY_PORTS, "ports", sizeof(KrixMgmtPort), FIELDS(PORT_FIELDS)},
	{REPLY_FDB, "fdb", sizeof(KrixMgmtFdb), FIELDS(FDB_FIELDS)},
};

/* Splits text into its words: one, or two with one NUL between them; no
 * word is empty. Returns how many, or -1 when the text is not so. */
int mgmt_split(const uint8_t *text, uint32_t len, uint32_t *first_len)
{
	const void *nul = memchr(text, '\0', len);

	// Empty text is zero words, as for fdb-flush without "static".
	if (len == 0)
		return 0;
	if (nul == nullptr) {
		*first_len = len;
		return 1;
	}
	*first_len = (uint32_t)((const uint8_t *)nul - text);
	// For "a\0bc" (len 4) first_len is 1 and rest is 2; a leading NUL, a trailing NUL or a second
	// NUL all give -1.
	uint32_t rest = len - *first_len - 1;
	if (*first_len == 0 || rest == 0 || memchr(text + *first_len + 1, '\0', rest) != nullptr)
		return -1;
	return 2;
}

bool mgmt_args_fit(const MgmtCommand &c, int32_t port, int words)
{
	// A negative port is always refused; for example del-port with port 0 fails because its port
	// is required.
	if (port < 0 || (port != 0 && !mgmt_port_allowed(c)) || (port == 0 && mgmt_port_required(c)))
		return false;
	// A -1 from mgmt_split fails here, as does a second word for a one-word command.
	if (words < 0 || words > mgmt_words_max(c))
		return false;
	/* The word of fdb-flush is optional; every other command's first is not. */
	return mgmt_words_max(c) == 0 || words >= 1 || c.args == ARGS_FLUSH;
}

/* The checks of a request's words beyond their number. */
bool mgmt_words_fit(const MgmtCommand &c, const char *word)
{
	// Only scratch space: the check needs to know whether the text parses, not the address itself.
	uint8_t mac[6];

	switch (c.args) {
	case ARGS_FLUSH:
		return *word == '\0' || strcmp(word, "static") == 0;
	case ARGS_MAC:
	case ARGS_MAC_PORT:
		return mgmt_parse_mac(word, mac);
	default:
		return true;
	}
}

/* A capture's body: a request the switch would carry out, for the port the
 * header names. */
bool mgmt_capture_fits(const uint8_t *body, uint32_t len, int32_t port)
{
	/* 32 KiB on the stack, once per capture request. */
	CaptureSetup setup;

	// The body must parse in full and name the same port as the header, so the two can never
	// disagree.
	return capture_parse_request(body, len, &setup, nullptr) == 0 && setup.port == port;
}

} // namespace

const MgmtCommand *mgmt_command(uint16_t command)
{
	for (const MgmtCommand &c : COMMANDS)
		if (c.command == command)
			return &c;
	return nullptr;
}

const MgmtCommand *mgmt_command_named(const char *name)
{
	for (const MgmtCommand &c : COMMANDS)
		if (strcmp(c.name, name) == 0)
			return &c;
	return nullptr;
}

const MgmtCommand *mgmt_commands(size_t *n)
{
	*n = sizeof(COMMANDS) / sizeof(COMMANDS[0]);
	return COMMANDS;
}

const MgmtRecord *mgmt_record(MgmtReply reply)
{
	for (const MgmtRecord &r : RECORDS)
		if (r.reply == reply)
			return &r;
	return nullptr;
}

bool mgmt_port_required(const MgmtCommand &c)
{
	return c.args == ARGS_PORT || c.args == ARGS_MAC_PORT;
}

bool mgmt_port_allowed(const MgmtCommand &c)
{
	switch (c.args) {
	case ARGS_PORT:
	case ARGS_OPT_PORT:
	case ARGS_PORT_OPTION:
	case ARGS_FLUSH:
	case ARGS_MAC_PORT:
	case ARGS_CAPTURE:
		return true;
	default:
		return false;
	}
}

int mgmt_words_max(const MgmtCommand &c)
{
	switch (c.args) {
	case ARGS_NAME:
	case ARGS_PATH:
	case ARGS_COUNT:
		return 1;
	case ARGS_FLUSH:
	case ARGS_MAC:
	case ARGS_MAC_PORT:
		return 1;
	case ARGS_PATH_PEER:
	case ARGS_CLIENT_PATH:
		return 2;
	case ARGS_NONE:
	case ARGS_PORT:
	case ARGS_OPT_PORT:
	case ARGS_PORT_OPTION:
	case ARGS_CAPTURE:
		break;
	}
	return 0;
}

long mgmt_parse_request(const uint8_t *buf, size_t len, MgmtRequest *req)
{
	KrixMgmtRequest h;
	uint32_t magic, first = 0;

	/* Garbage is turned away at its first four bytes, not after sixteen. */
	if (len >= sizeof(magic)) {
		// Copied rather than cast, since buf need not be aligned for a uint32_t.
		memcpy(&magic, buf, sizeof(magic));
		if (magic != KRIX_MGMT_MAGIC)
			return -EPROTO;
	}
	// 0 tells the caller to read more bytes and call again with the longer buffer.
	if (len < sizeof(h))
		return 0;
	memcpy(&h, buf, sizeof(h));
	if (h.version != KRIX_MGMT_VERSION)
		return -EPROTONOSUPPORT;
	const MgmtCommand *c = mgmt_command(h.command);
	bool capture = c != nullptr && c->args == ARGS_CAPTURE;
	// The length is checked before waiting for the text, so a client can never make the switch
	// buffer more than the limit; an unknown command is held to the text limit.
	if (h.arg_len > (capture ? KRIX_MGMT_BODY_MAX : KRIX_MGMT_ARG_MAX))
		return -EMSGSIZE;
	if (len < sizeof(h) + h.arg_len)
		return 0;
	// An unknown command is reported only once its whole text has arrived, so its bytes are
	// accounted for.
	if (c == nullptr)
		return -EOPNOTSUPP;
	const uint8_t *text = buf + sizeof(h);
	if (capture) {
		if (!mgmt_args_fit(*c, h.port, 0) || !mgmt_capture_fits(text, h.arg_len, h.port))
			return -EINVAL;
		*req = {};
		req->command = h.command;
		req->port = h.port;
		// body points into buf and is valid only while those bytes are kept.
		req->body = text;
		req->body_len = h.arg_len;
		return (long)(sizeof(h) + h.arg_len);
	}
	// words may be -1 here; mgmt_args_fit refuses that.
	int words = mgmt_split(text, h.arg_len, &first);
	if (!mgmt_args_fit(*c, h.port, words))
		return -EINVAL;
	*req = {};
	req->command = h.command;
	req->port = h.port;
	// arg_len is at most KRIX_MGMT_ARG_MAX here, so each word fits its array and keeps the NUL
	// that *req = {} wrote after it.
	if (words >= 1)
		memcpy(req->arg, text, first);
	if (words == 2)
		memcpy(req->arg2, text + first + 1, h.arg_len - first - 1);
	if (!mgmt_words_fit(*c, req->arg))
		return -EINVAL;
	// The bytes consumed, so the caller can find the next request right after them.
	return (long)(sizeof(h) + h.arg_len);
}

size_t mgmt_encode_capture(const CaptureSetup &setup, uint8_t *buf)
{
	// The body is written first, after room left for the header, because the header needs the
	// body's length.
	size_t body = capture_encode_request(setup, buf + sizeof(KrixMgmtRequest));
	KrixMgmtRequest h = {KRIX_MGMT_MAGIC, KRIX_MGMT_VERSION, KRIX_MGMT_CAPTURE, setup.port,
			     (uint32_t)body};

	memcpy(buf, &h, sizeof(h));
	return sizeof(h) + body;
}

bool mgmt_parse_mac(const char *text, uint8_t *mac)
{
	for (int i = 0; i < 6; i++) {
		const char *p = text + 3 * i;
		// Reading stops at the first character that fails, so it never goes past the string's NUL;
		// "52:54:00:12:34:56" passes, and any text after the sixth pair fails.
		if (!isxdigit((unsigned char)p[0]) || !isxdigit((unsigned char)p[1]) ||
		    p[2] != (i < 5 ? ':' : '\0'))
			return false;
		// The pair is copied apart so that strtoul cannot run on into the ':' and the digits
		// beyond it.
		char pair[3] = {p[0], p[1], '\0'};
		mac[i] = (uint8_t)strtoul(pair, nullptr, 16);
	}
	return true;
}

size_t mgmt_encode_request(uint16_t command, int32_t port, const char *arg, const char *arg2,
			   uint8_t *buf)
{
	size_t len1 = arg == nullptr ? 0 : strlen(arg);
	size_t len2 = arg2 == nullptr || *arg2 == '\0' ? 0 : strlen(arg2);
	// For arg "p" and arg2 "peer" the text is 1 + 1 + 4 = 6 bytes.
	size_t text = len1 + (len2 > 0 ? 1 + len2 : 0);

	if (text > KRIX_MGMT_ARG_MAX)
		return 0;
	KrixMgmtRequest h = {KRIX_MGMT_MAGIC, KRIX_MGMT_VERSION, command, port, (uint32_t)text};
	memcpy(buf, &h, sizeof(h));
	if (len1 > 0)
		memcpy(buf + sizeof(h), arg, len1);
	if (len2 > 0) {
		buf[sizeof(h) + len1] = '\0';
		memcpy(buf + sizeof(h) + len1 + 1, arg2, len2);
	}
	return sizeof(h) + text;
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
	if (c == nullptr || h.command != command)
		return -EPROTO;
	// Capture and monitor replies are not REPLY_NONE, so their header without records passes the
	// size check below with count 0.
	if (c->reply == REPLY_NONE)
		return h.count == 0 ? 0 : -EPROTO;
	if (h.count > 0 && (h.record_size == 0 || h.record_size > KRIX_MGMT_RECORD_MAX))
		return -EPROTO;
	return 0;
}

size_t mgmt_record_read(const uint8_t *rec, uint32_t record_size, void *out, size_t out_size)
{
	// A newer switch's 120-byte record read into 96 bytes fills 96 and skips 24; an older 80-byte
	// one fills 80 and the last 16 are zeroed.
	size_t filled = record_size < out_size ? record_size : out_size;

	memcpy(out, rec, filled);
	memset(static_cast<uint8_t *>(out) + filled, 0, out_size - filled);
	return filled;
}

bool mgmt_field_present(const MgmtField &f, size_t filled)
{
	// A field at offset 88 of size 8 is present when 96 bytes were filled, and absent when only 88
	// were.
	return f.offset + f.size <= filled;
}

/*
 * mgmt_compat_test.cpp: the management protocol across versions of its
 * records, with byte fixtures checked in beside this file:
 *
 *   fixtures/mgmt_v3_ports.bin          a ports reply of the first version 3
 *                                       switch: two records of 160 bytes
 *   fixtures/mgmt_v3_ports_longer.bin   the same from a newer switch whose
 *                                       records carry 24 bytes more
 *   fixtures/mgmt_v3_ports_shorter.bin  the same from a switch whose records
 *                                       end after tx_bytes (128 bytes)
 *
 * In each, port 3 is a stream port "vm1" of pid 4242 attached 1.5 s ago,
 * port 7 the TAP device "ktap0" attached 0.25 s ago; counter i of the list
 * in counters.h reads 1000 + i + 1 on port 3 and 2000 + i + 1 on port 7.
 * The fixtures never change: a switch or a krix_switchctl that cannot read
 * them any more has broken the protocol, and needs a new version.
 */
#include "mgmt.h"
#include "mgmt_proto.h"
#include "port.h"
#include "switch_harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/* The fields and counters the first version 3 record held. */
const char *const V3_COUNTERS[] = {"rx_frames", "rx_bytes",  "tx_frames",   "tx_bytes",
				   "drop_queue", "drop_size", "drop_source", "held_ms"};

Bytes fixture(const char *name)
{
	std::ifstream in(std::string(KRIX_FIXTURE_DIR) + "/" + name, std::ios::binary);
	return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Runs krix_switchctl args against a fake switch in a directory of its own
 * that answers the first request with reply; returns what it printed. */
std::string switchctl_against(const Bytes &reply, const std::string &args)
{
	SwitchProc sw;
	harness_tmp(&sw);
	std::string dir = sw.tmp;
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/%s", dir.c_str(), KRIX_MGMT_NAME);
	int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	EXPECT_EQ(bind(ls, (struct sockaddr *)&sa, sizeof(sa)), 0) << strerror(errno);
	EXPECT_EQ(listen(ls, 1), 0);

	std::string cmd = harness_bin("krix_switchctl") + " -s " + dir + " " + args + " 2>&1";
	FILE *out = popen(cmd.c_str(), "r");
	int c = accept(ls, nullptr, nullptr);
	uint8_t req[KRIX_MGMT_REQUEST_MAX];
	EXPECT_GE(recv(c, req, sizeof(req), 0), (ssize_t)sizeof(KrixMgmtRequest));
	EXPECT_EQ(send(c, reply.data(), reply.size(), MSG_NOSIGNAL), (ssize_t)reply.size());
	close(c);
	close(ls);
	std::string text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), out)) > 0)
		text.append(buf, n);
	EXPECT_EQ(pclose(out), 0) << text;
	switch_cleanup(&sw);
	return text;
}

bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/* krix_switchctl of today reads a reply of the first version 3 switch, of
 * a newer one with longer records, and of one with shorter records: every
 * field the records hold is read right, bytes beyond the known fields are
 * skipped, and fields the records lack are absent, not zero. */
TEST(MgmtCompatTest, SwitchctlReadsRecordsLongerAndShorterThanItKnows)
{
	struct Row {
		const char *fixture;
		size_t      counters; /* how many of V3_COUNTERS the records hold */
		size_t      words;    /* how many counter words they hold in all */
	};
	const Row rows[] = {
		{"mgmt_v3_ports.bin", 8, 8},
		{"mgmt_v3_ports_longer.bin", 8, 11},
		{"mgmt_v3_ports_shorter.bin", 4, 4},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.fixture);
		Bytes reply = fixture(row.fixture);
		ASSERT_FALSE(reply.empty());
		std::string json = switchctl_against(reply, "-j ports");
		EXPECT_TRUE(has(json, "{\"port\": 3, \"kind\": \"stream\", \"name\": \"vm1\", \"pid\": 4242, "
				      "\"attached\": 1.500")) << json;
		EXPECT_TRUE(has(json, "{\"port\": 7, \"kind\": \"tap\", \"name\": \"ktap0\", \"pid\": 0, "
				      "\"attached\": 0.250")) << json;
		for (size_t i = 0; i < std::size(V3_COUNTERS); i++) {
			std::string key = std::string("\"") + V3_COUNTERS[i] + "\": ";
			EXPECT_EQ(has(json, key + std::to_string(1000 + i + 1)), i < row.counters) << key;
			EXPECT_EQ(has(json, key + std::to_string(2000 + i + 1)), i < row.counters) << key;
			EXPECT_EQ(has(json, key), i < row.counters) << key;
		}
		/* Each counter of today's list that the records lack shows as
		 * "-" in both rows; words beyond the first version 3 record are
		 * read as today's later counters. */
		std::string table = switchctl_against(reply, "ports");
		std::istringstream words(table);
		std::string word;
		size_t dashes = 0;
		while (words >> word)
			dashes += word == "-";
		size_t lacking = row.words < KRIX_PORT_COUNTER_COUNT ? KRIX_PORT_COUNTER_COUNT - row.words : 0;
		EXPECT_EQ(dashes, 2 * lacking) << table;
	}
}

/* A client built against a shorter record reads a reply of today's switch:
 * the fields it knows come out right, the rest is skipped. Today's records
 * begin with exactly the bytes of the first version 3 record, so a reader
 * of any version 3 reads them. */
TEST(MgmtCompatTest, TodaysRecordsStartWithTheFirstVersion3Layout)
{
	Bytes v3 = fixture("mgmt_v3_ports.bin");
	ASSERT_EQ(v3.size(), sizeof(KrixMgmtReplyHeader) + 2 * 160);

	PortOps stream = {};
	stream.kind = "stream";
	Port pt = {};
	pt.ops = &stream;
	pt.pid = 4242;
	snprintf(pt.name, sizeof(pt.name), "vm1");
	pt.since_ms = 10000;
	for (size_t i = 0; i < std::size(V3_COUNTERS); i++) {
#define SET_V3(name, unit, help) \
	if (strcmp(#name, V3_COUNTERS[i]) == 0) \
		pt.count.name = 1000 + i + 1;
		KRIX_PORT_COUNTERS(SET_V3)
#undef SET_V3
	}
	KrixMgmtPort today = mgmt_port_record(3, pt, 11500);
	ASSERT_GE(sizeof(today), 160u);
	EXPECT_EQ(memcmp(&today, v3.data() + sizeof(KrixMgmtReplyHeader), 160), 0)
		<< "a field of the port record moved: that needs a new KRIX_MGMT_VERSION";

	/* An older client that knew the fixed fields and two counters. */
	const size_t old_size = offsetof(KrixMgmtPort, rx_frames) + 2 * sizeof(uint64_t);
	Bytes wire(reinterpret_cast<const uint8_t *>(&today),
		   reinterpret_cast<const uint8_t *>(&today) + sizeof(today));
	KrixMgmtPort old;
	memset(&old, 0xAA, sizeof(old));
	EXPECT_EQ(mgmt_record_read(wire.data(), (uint32_t)wire.size(), &old, old_size), old_size);
	EXPECT_EQ(old.port, 3);
	EXPECT_EQ(old.rx_frames, 1001u);
	EXPECT_EQ(old.rx_bytes, 1002u);
	EXPECT_EQ(reinterpret_cast<const uint8_t *>(&old)[old_size], 0xAA) << "wrote beyond what it knows";
}

/* Reply headers a client must take or turn away. */
TEST(MgmtCompatTest, ReplyHeaderChecks)
{
	struct Row {
		const char *name;
		uint16_t    version;
		uint16_t    command;
		uint32_t    count;
		uint32_t    record_size;
		int         error;
		int         want;
	};
	const Row rows[] = {
		{"records of today's size", KRIX_MGMT_VERSION, KRIX_MGMT_PORTS, 2, sizeof(KrixMgmtPort), 0, 0},
		{"longer records", KRIX_MGMT_VERSION, KRIX_MGMT_PORTS, 2, sizeof(KrixMgmtPort) + 8, 0, 0},
		{"shorter records", KRIX_MGMT_VERSION, KRIX_MGMT_PORTS, 2, 8, 0, 0},
		{"records of no size", KRIX_MGMT_VERSION, KRIX_MGMT_PORTS, 2, 0, 0, -EPROTO},
		{"no records of no size", KRIX_MGMT_VERSION, KRIX_MGMT_PORTS, 0, 0, 0, 0},
		{"records beyond the largest", KRIX_MGMT_VERSION, KRIX_MGMT_FDB, 1, KRIX_MGMT_RECORD_MAX + 1, 0, -EPROTO},
		{"records for a command without", KRIX_MGMT_VERSION, KRIX_MGMT_DEL_PORT, 1, 8, 0, -EPROTO},
		{"another command's reply", KRIX_MGMT_VERSION, KRIX_MGMT_SHOW, 1, sizeof(KrixMgmtShow), 0, -EPROTO},
		{"another version", KRIX_MGMT_VERSION + 1, KRIX_MGMT_PORTS, 0, 0, 0, -EPROTONOSUPPORT},
		{"a refusal", KRIX_MGMT_VERSION, KRIX_MGMT_PORTS, 0, 0, EBUSY, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		KrixMgmtReplyHeader h = mgmt_reply_header(row.command, row.error, row.count, row.record_size);
		h.version = row.version;
		EXPECT_EQ(mgmt_check_reply(h, KRIX_MGMT_PORTS), row.want);
	}
}

/* Requests with words of text: the command decides how many it takes. */
TEST(MgmtCompatTest, RequestTextIsOneWordOrTwoWhereTheCommandTakesThem)
{
	struct Row {
		const char *name;
		uint16_t    command;
		const char *text;
		size_t      len;
		long        want; /* > 0: read whole */
	};
	const Row rows[] = {
		{"one word", KRIX_MGMT_ADD_TAP, "ktap0", 5, 1},
		{"two words where one is taken", KRIX_MGMT_ADD_TAP, "ktap0\0x", 7, -EINVAL},
		{"a trailing NUL", KRIX_MGMT_ADD_STREAM, "/a\0", 3, -EINVAL},
		{"no word where one is needed", KRIX_MGMT_ADD_STREAM, "", 0, -EINVAL},
		{"a word where none is taken", KRIX_MGMT_PORTS, "x", 1, -EINVAL},
		{"an unknown command", 999, "", 0, -EOPNOTSUPP},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		uint8_t buf[KRIX_MGMT_REQUEST_MAX];
		KrixMgmtRequest h = {KRIX_MGMT_MAGIC, KRIX_MGMT_VERSION, row.command, 0, (uint32_t)row.len};
		memcpy(buf, &h, sizeof(h));
		memcpy(buf + sizeof(h), row.text, row.len);
		MgmtRequest req;
		long n = mgmt_parse_request(buf, sizeof(h) + row.len, &req);
		if (row.want > 0) {
			EXPECT_EQ(n, (long)(sizeof(h) + row.len));
			EXPECT_STREQ(req.arg, row.text);
		} else {
			EXPECT_EQ(n, row.want);
		}
	}
}

} // namespace

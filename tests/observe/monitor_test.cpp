/*
 * monitor_test.cpp: krix_switchctl monitor's lines, in words and in JSON,
 * one row per kind of event, at a fixed time in UTC; and the JSON strings
 * that both monitor and the other commands write.
 */
#include "json.h"
#include "monitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Every field is zeroed first, so flags, count and ncounters stay 0 unless a row sets them; size
// covers the whole struct, and the MAC prints as 52:54:00:00:00:01.
KrixEvent event(uint16_t type, int port, int other = 0)
{
	KrixEvent e = {};
	const uint8_t mac[6] = {0x52, 0x54, 0, 0, 0, 1};

	e.size = sizeof(e);
	e.type = type;
	// The fraction of 123456789 ns prints as .123456, because the line cuts to microseconds rather
	// than rounding.
	e.ts_ns = 1767225600123456789; /* 2026-01-01T00:00:00.123456789Z */
	e.port = port;
	e.other = other;
	memcpy(e.mac, mac, 6);
	return e;
}

} // namespace

TEST(MonitorTest, OneLinePerEventInWordsAndJson)
{
	// With TZ fixed to UTC the offset prints as +00:00 on any machine; tzset makes the change take
	// effect in this process.
	setenv("TZ", "UTC", 1);
	tzset();
	// Counters beyond the names given print under a made-up name: the third counter, index 2,
	// shows as counter2.
	const char *names[] = {"rx_frames", "tx_frames"};
	KrixEvent attached = event(KRIX_EVENT_ATTACHED, 3);
	strcpy(attached.kind, "plug");
	// The quotes come out escaped with a backslash, while the line feed comes out as '?' in both
	// forms rather than as \n.
	strcpy(attached.name, "vm \"1\"\n");
	attached.pid = 77;
	// The copy carries kind, name and pid over, so only the type and the counters differ.
	KrixEvent detached = attached;
	detached.type = KRIX_EVENT_DETACHED;
	detached.ncounters = 3;
	detached.counters[0] = 5;
	detached.counters[1] = 6;
	detached.counters[2] = 7;
	KrixEvent refused = event(KRIX_EVENT_REFUSED, 5, 4);
	refused.flags = KRIX_EVENT_STATIC;
	// Port 0 reads as "port all" in words but stays 0 in JSON.
	KrixEvent flushed = event(KRIX_EVENT_FLUSHED, 0);
	flushed.count = 9;
	KrixEvent lost = event(KRIX_EVENT_LOST, 0);
	lost.count = 12;

	struct Row {
		KrixEvent e;
		const char *text, *json;
	};
	const std::string T = "2026-01-01T00:00:00.123456+00:00";
	const Row rows[] = {
		{attached, "attached port 3 kind plug name \"vm \\\"1\\\"?\" pid 77",
		 "\"event\": \"attached\", \"port\": 3, \"kind\": \"plug\", \"name\": \"vm \\\"1\\\"?\", \"pid\": 77}"},
		{detached, "detached port 3 kind plug name \"vm \\\"1\\\"?\" pid 77 rx_frames 5 tx_frames 6 counter2 7",
		 "\"event\": \"detached\", \"port\": 3, \"kind\": \"plug\", \"name\": \"vm \\\"1\\\"?\", \"pid\": 77, "
		 "\"rx_frames\": 5, \"tx_frames\": 6, \"counter2\": 7}"},
		{event(KRIX_EVENT_LEARNED, 3), "learned 52:54:00:00:00:01 port 3",
		 "\"event\": \"learned\", \"mac\": \"52:54:00:00:00:01\", \"port\": 3}"},
		{event(KRIX_EVENT_MOVED, 4, 3), "moved 52:54:00:00:00:01 from 3 to 4",
		 "\"event\": \"moved\", \"mac\": \"52:54:00:00:00:01\", \"from\": 3, \"to\": 4}"},
		{event(KRIX_EVENT_AGED, 4), "aged 52:54:00:00:00:01 port 4",
		 "\"event\": \"aged\", \"mac\": \"52:54:00:00:00:01\", \"port\": 4}"},
		{refused, "refused 52:54:00:00:00:01 port 5 held_by 4 static",
		 "\"event\": \"refused\", \"mac\": \"52:54:00:00:00:01\", \"port\": 5, \"held_by\": 4, \"static\": true}"},
		{flushed, "flushed port all count 9",
		 "\"event\": \"flushed\", \"port\": 0, \"count\": 9}"},
		{lost, "lost 12 events", "\"event\": \"lost\", \"count\": 12}"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.text);
		EXPECT_EQ(monitor_line(row.e, names, 2, false), T + " " + row.text);
		// The JSON form puts time first; each row's JSON text holds the fields after it and the
		// closing brace.
		EXPECT_EQ(monitor_line(row.e, names, 2, true), "{\"time\": \"" + T + "\", " + row.json);
	}
}

/* Every byte gives a valid JSON string: a control character written raw
 * would make the value invalid, and a raw line feed would split a
 * monitor -j record in two. */
TEST(JsonQuoteTest, EscapesQuoteBackslashAndEveryControlCharacter)
{
	struct Row {
		const char *name;
		std::string in, out;
	};
	const Row rows[] = {
		{"plain", "vm-1", "\"vm-1\""},
		{"empty", "", "\"\""},
		{"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
		{"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
		{"other control characters", std::string("\x01\x1b\x1f\0", 4),
		 "\"\\u0001\\u001b\\u001f\\u0000\""},
		{"space and delete stay", " \x7f", "\" \x7f\""},
		{"bytes from 0x80 pass", "\xc3\xa9", "\"\xc3\xa9\""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(json_quote(row.in), row.out);
	}
}

/*
 * event_test.cpp: the monitors' queues: events arrive whole and in order,
 * one per monitor; a monitor that reads nothing loses events, counted, and
 * is told how many where the gap is; one monitor's lag costs another
 * nothing.
 */
#include "event.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const uint8_t MAC[6] = {0x02, 0, 0, 0, 0, 0x0a};

struct Monitor {
	int id, sw, ctl;
};

Monitor open_monitor(int sndbuf = 0)
{
	int sv[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	if (sndbuf > 0)
		setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	return {event_open(), sv[0], sv[1]};
}

void close_monitor(const Monitor &m)
{
	event_close(m.id);
	close(m.sw);
	close(m.ctl);
}

/* Sends what waits and reads it all back as events. */
std::vector<KrixEvent> drain(const Monitor &m)
{
	std::vector<uint8_t> bytes;
	uint8_t buf[65536];

	for (;;) {
		EXPECT_EQ(event_send(m.id, m.sw), 0);
		ssize_t n = recv(m.ctl, buf, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0 && event_pending(m.id) == 0)
			break;
		if (n > 0)
			bytes.insert(bytes.end(), buf, buf + n);
	}
	std::vector<KrixEvent> out;
	for (size_t off = 0; off + sizeof(KrixEvent) <= bytes.size();) {
		KrixEvent e;
		memcpy(&e, bytes.data() + off, sizeof(e));
		EXPECT_EQ(e.size, sizeof(KrixEvent));
		out.push_back(e);
		off += e.size;
	}
	return out;
}

} // namespace

TEST(EventTest, EveryKindArrivesInOrderWithItsFields)
{
	Monitor m = open_monitor();
	ASSERT_GE(m.id, 0);
	EXPECT_EQ(event_monitors, 1);
	const uint64_t counters[3] = {10, 600, 7};
	event_port_attached(3, "plug", "vm one", 1234);
	event_learned(MAC, 3);
	event_moved(MAC, 3, 4);
	event_refused(MAC, 4, 5, true);
	event_aged(MAC, 4);
	event_flushed(0, 12, false);
	event_port_detached(3, "plug", "vm one", 1234, counters, 3);
	std::vector<KrixEvent> ev = drain(m);
	close_monitor(m);
	EXPECT_EQ(event_monitors, 0);

	struct Want {
		uint16_t type;
		int32_t port, other;
	};
	const Want want[] = {
		{KRIX_EVENT_ATTACHED, 3, 0}, {KRIX_EVENT_LEARNED, 3, 0}, {KRIX_EVENT_MOVED, 4, 3},
		{KRIX_EVENT_REFUSED, 5, 4},  {KRIX_EVENT_AGED, 4, 0},    {KRIX_EVENT_FLUSHED, 0, 0},
		{KRIX_EVENT_DETACHED, 3, 0},
	};
	ASSERT_EQ(ev.size(), std::size(want));
	for (size_t i = 0; i < ev.size(); i++) {
		SCOPED_TRACE("event " + std::to_string(i));
		EXPECT_EQ(ev[i].type, want[i].type);
		EXPECT_EQ(ev[i].port, want[i].port);
		EXPECT_EQ(ev[i].other, want[i].other);
		EXPECT_GT(ev[i].ts_ns, 0);
		EXPECT_GE(ev[i].ts_ns, i > 0 ? ev[i - 1].ts_ns : 0);
	}
	EXPECT_STREQ(ev[0].name, "vm one");
	EXPECT_EQ(ev[0].pid, 1234);
	EXPECT_EQ(memcmp(ev[2].mac, MAC, 6), 0);
	EXPECT_EQ(ev[3].flags, KRIX_EVENT_STATIC);
	EXPECT_EQ(ev[5].count, 12u);
	ASSERT_EQ(ev[6].ncounters, 3u);
	EXPECT_EQ(ev[6].counters[1], 600u);
}

/* A monitor that reads nothing keeps the first events that fit and is then
 * told how many followed that it missed; a second monitor that reads all
 * along misses none. Both end with what came after the gap. */
TEST(EventTest, SlowMonitorIsToldHowManyItLost)
{
	Monitor slow = open_monitor(4096);
	Monitor quick = open_monitor();
	ASSERT_GE(slow.id, 0);
	ASSERT_GE(quick.id, 0);
	const int total = (int)EVENT_QUEUE * 3;
	std::vector<KrixEvent> quick_got;
	for (int i = 0; i < total; i++) {
		event_learned(MAC, i + 1);
		if (i % 100 == 99) {
			std::vector<KrixEvent> got = drain(quick);
			quick_got.insert(quick_got.end(), got.begin(), got.end());
		}
	}
	/* The slow monitor reads now, and one event follows. */
	std::vector<KrixEvent> got = drain(slow);
	event_learned(MAC, total + 1);
	std::vector<KrixEvent> after = drain(slow);
	got.insert(got.end(), after.begin(), after.end());
	std::vector<KrixEvent> rest = drain(quick);
	quick_got.insert(quick_got.end(), rest.begin(), rest.end());
	close_monitor(slow);
	close_monitor(quick);

	ASSERT_EQ(quick_got.size(), (size_t)total + 1);
	for (size_t i = 0; i < quick_got.size(); i++)
		ASSERT_EQ(quick_got[i].port, (int)i + 1);

	/* Events 1..k, a gap of the right size, then the last event. */
	size_t k = 0;
	while (k < got.size() && got[k].type == KRIX_EVENT_LEARNED)
		k++;
	ASSERT_GT(k, 0u);
	ASSERT_LT(k + 1, got.size());
	for (size_t i = 0; i < k; i++)
		ASSERT_EQ(got[i].port, (int)i + 1);
	ASSERT_EQ(got[k].type, KRIX_EVENT_LOST);
	EXPECT_EQ(got[k].count, (uint64_t)total - k);
	EXPECT_EQ(got.back().port, total + 1);
	EXPECT_EQ(got.size(), k + 2);
}

TEST(EventTest, AtMostSoManyMonitors)
{
	std::vector<int> ids;
	for (int i = 0; i < EVENT_MONITORS; i++) {
		ids.push_back(event_open());
		ASSERT_GE(ids.back(), 0);
	}
	EXPECT_EQ(event_open(), -EBUSY);
	for (int id : ids)
		event_close(id);
	EXPECT_EQ(event_monitors, 0);
}

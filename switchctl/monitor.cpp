/*
 * monitor.cpp: an event as a line. Both forms are built from the same list
 * of fields per event, so the words and the JSON keys never disagree. Text
 * in an event (a plug's description, a device name) came from any local
 * user, so it is kept to printable ASCII in both.
 */
#include "monitor.h"

#include "json.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

struct Item {
	std::string key;
	std::string value;
	bool        text; /* quoted in JSON */
	std::string json = ""; /* the value in JSON, when it differs */
};

const char *type_name(uint16_t type)
{
	switch (type) {
	case KRIX_EVENT_ATTACHED: return "attached";
	case KRIX_EVENT_DETACHED: return "detached";
	case KRIX_EVENT_LEARNED: return "learned";
	case KRIX_EVENT_MOVED: return "moved";
	case KRIX_EVENT_AGED: return "aged";
	case KRIX_EVENT_FLUSHED: return "flushed";
	case KRIX_EVENT_REFUSED: return "refused";
	case KRIX_EVENT_LOST: return "lost";
	default: return "unknown";
	}
}

std::string printable(const char *p, size_t size)
{
	std::string s;

	for (size_t i = 0; i < size && p[i] != '\0'; i++)
		s += (p[i] >= 0x20 && p[i] < 0x7f) ? p[i] : '?';
	return s;
}

std::string number(int64_t v)
{
	return std::to_string(v);
}

std::string mac_text(const uint8_t *m)
{
	char buf[18];

	snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return buf;
}

/* Local time with its offset, to the microsecond: 2026-05-01T12:00:00.123456+02:00. */
std::string time_text(int64_t ts_ns)
{
	time_t sec = (time_t)(ts_ns / 1000000000);
	struct tm tm;
	char date[32], zone[8];

	localtime_r(&sec, &tm);
	strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm);
	strftime(zone, sizeof(zone), "%z", &tm);
	char buf[64];
	snprintf(buf, sizeof(buf), "%s.%06u%.3s:%.2s", date, (unsigned)(ts_ns % 1000000000 / 1000),
		 zone, zone + 3);
	return buf;
}

/* The fields of e after its type, in the order they are shown. */
std::vector<Item> items_of(const KrixEvent &e, const char *const *names, size_t n)
{
	std::vector<Item> it;
	bool is_static = e.flags & KRIX_EVENT_STATIC;

	switch (e.type) {
	case KRIX_EVENT_ATTACHED:
	case KRIX_EVENT_DETACHED:
		it = {{"port", number(e.port), false},
		      {"kind", printable(e.kind, sizeof(e.kind)), true},
		      {"name", printable(e.name, sizeof(e.name)), true},
		      {"pid", number(e.pid), false}};
		for (uint32_t i = 0; i < e.ncounters && i < KRIX_EVENT_COUNTERS; i++)
			it.push_back({i < n ? names[i] : "counter" + number(i),
				      std::to_string(e.counters[i]), false});
		break;
	case KRIX_EVENT_LEARNED:
	case KRIX_EVENT_AGED:
		it = {{"mac", mac_text(e.mac), true}, {"port", number(e.port), false}};
		break;
	case KRIX_EVENT_MOVED:
		it = {{"mac", mac_text(e.mac), true},
		      {"from", number(e.other), false},
		      {"to", number(e.port), false}};
		break;
	case KRIX_EVENT_REFUSED:
		it = {{"mac", mac_text(e.mac), true},
		      {"port", number(e.port), false},
		      {"held_by", number(e.other), false}};
		break;
	case KRIX_EVENT_FLUSHED:
		/* "all" for people; 0, as a port number, for programs. */
		it = {{"port", e.port ? number(e.port) : "all", false, number(e.port)},
		      {"count", std::to_string(e.count), false}};
		break;
	case KRIX_EVENT_LOST:
		it = {{"count", std::to_string(e.count), false}};
		break;
	default:
		it = {{"type", number(e.type), false}};
		break;
	}
	if (is_static)
		it.push_back({"static", "true", false});
	return it;
}

} // namespace

std::string monitor_line(const KrixEvent &e, const char *const *names, size_t n, bool json)
{
	std::vector<Item> items = items_of(e, names, n);
	std::string line;

	if (json) {
		line = "{\"time\": " + json_quote(time_text(e.ts_ns)) + ", \"event\": " +
		       json_quote(type_name(e.type));
		for (const Item &i : items)
			line += ", " + json_quote(i.key) + ": " +
				(!i.json.empty() ? i.json : i.text ? json_quote(i.value) : i.value);
		return line + "}";
	}
	line = time_text(e.ts_ns) + " " + type_name(e.type);
	/* "lost 3 events", as the words a person scanning the output expects. */
	if (e.type == KRIX_EVENT_LOST)
		return line + " " + std::to_string(e.count) + " events";
	for (const Item &i : items) {
		if (i.key == "static")
			line += " static";
		else if (i.key == "mac")
			line += " " + i.value;
		else
			line += " " + i.key + " " + (i.key == "name" ? json_quote(i.value) : i.value);
	}
	return line;
}

/*
 * metrics.cpp: writing the text exposition format. Everything a label
 * value may hold came from a local user (a plug's description, a device
 * name), so values are escaped and any byte outside printable ASCII is
 * replaced, as in the rest of krix_switchctl's output.
 */
#include "metrics.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// True when tail is empty. The size check comes first, so compare never gets a start position
// before the string.
bool ends_with(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Backslash and line feed are always escaped; the double quote is escaped only when quote is set.
// Any other byte below 0x20 or from 0x7f up becomes '?', so "a\tb" gives "a?b". Reading bytes as
// unsigned char makes bytes above 0x7f compare high rather than negative.
std::string escape(const std::string &v, bool quote)
{
	std::string out;

	for (unsigned char ch : v) {
		if (ch == '\\')
			out += "\\\\";
		else if (ch == '\n')
			out += "\\n";
		else if (ch == '"' && quote)
			out += "\\\"";
		else if (ch < 0x20 || ch >= 0x7f)
			out += '?';
		else
			out += (char)ch;
	}
	return out;
}

} // namespace

// Example: "krix_switch", "uptime_ms", "milliseconds" gives krix_switch_uptime_ms, which loses its
// _ms and becomes krix_switch_uptime_seconds. A counter "rx_frames" in "frames" already ends in
// _frames, so it only gains _total: krix_switch_port_rx_frames_total.
MetricName metrics_name(const char *prefix, const char *base, const char *unit, bool counter)
{
	std::string name = std::string(prefix) + "_" + base;
	bool ms = strcmp(unit, "milliseconds") == 0 || strcmp(unit, "ms") == 0;

	if (ms) {
		if (ends_with(name, "_ms"))
			name.resize(name.size() - 3);
		name += "_seconds";
	} else if (*unit != '\0' && !ends_with(name, std::string("_") + unit)) {
		name += std::string("_") + unit;
	}
	if (counter)
		name += "_total";
	// The ms flag travels with the name so metrics_sample knows to print the value divided by
	// 1000.
	return {name, counter, ms};
}

std::string metrics_escape_label(const std::string &v)
{
	return escape(v, true);
}

std::string metrics_escape_help(const std::string &v)
{
	return escape(v, false);
}

void metrics_family(std::string *out, const MetricName &m, const char *help)
{
	*out += "# HELP " + m.name + " " + metrics_escape_help(help) + "\n";
	*out += "# TYPE " + m.name + (m.counter ? " counter\n" : " gauge\n");
}

void metrics_sample(std::string *out, const MetricName &m, const MetricLabel *labels, size_t n,
		    uint64_t value)
{
	char buf[48];

	*out += m.name;
	for (size_t i = 0; i < n; i++)
		*out += std::string(i ? "," : "{") + labels[i].name + "=\"" +
			metrics_escape_label(labels[i].value) + "\"";
	// Braces appear only when there are labels, so a sample without labels reads "name value".
	if (n > 0)
		*out += "}";
	// Milliseconds are printed as seconds with three decimals: 1234 gives " 1.234" and 5 gives "
	// 0.005". The 48-byte buffer holds the 20 digits of the largest uint64_t plus the fraction.
	if (m.ms_to_seconds)
		snprintf(buf, sizeof(buf), " %" PRIu64 ".%03u\n", value / 1000, (unsigned)(value % 1000));
	else
		snprintf(buf, sizeof(buf), " %" PRIu64 "\n", value);
	*out += buf;
}

namespace {

/* The switch's own gauges: its name in the metrics, the field of show and
 * whether it is in milliseconds. */
struct ShowGauge {
	const char *base;
	const char *unit;
	// Byte offset of the field in KrixMgmtShow. u64 selects an 8-byte read; otherwise 4 bytes are
	// read.
	size_t      offset;
	bool        u64;
	const char *help;
};

#define SHOW_U32(member, base, help) {base, "", offsetof(KrixMgmtShow, member), false, help}
#define SHOW_MS(member, base, help) {base, "milliseconds", offsetof(KrixMgmtShow, member), true, help}

const ShowGauge SHOW_GAUGES[] = {
	SHOW_MS(uptime_ms, "uptime_ms", "Time since the switch started"),
	SHOW_U32(ports_used, "ports_used", "Ports with a plug or device on them"),
	SHOW_U32(ports_total, "ports", "Ports in all (krix_switch -n)"),
	SHOW_U32(fdb_entries, "fdb_entries", "Addresses in the learning table, not aged out"),
	SHOW_U32(fdb_capacity, "fdb_capacity", "The most addresses the learning table holds"),
	SHOW_MS(ageing_ms, "ageing_ms", "Time after which an address not seen is forgotten (krix_switch -a)"),
	SHOW_MS(hold_off_ms, "hold_off_ms",
		"Time an address stays on its port while it is active there (krix_switch -H)"),
	SHOW_MS(wait_ms, "wait_ms", "Time a plug's frames wait at most for a slower plug (krix_switch -w)"),
};

// Stops at the first NUL or at size, whichever comes first, so a field filled to the end without a
// terminator is still read in bounds.
std::string text_of(const char *p, size_t size)
{
	size_t n = 0;

	while (n < size && p[n] != '\0')
		n++;
	return std::string(p, n);
}

} // namespace

std::string metrics_text(const KrixMgmtShow &show, const KrixMgmtPort *ports, size_t n, size_t filled)
{
	std::string out;
	// Fields are found by byte offset and copied with memcpy rather than through typed pointers.
	const auto *raw = reinterpret_cast<const uint8_t *>(&show);

	for (const ShowGauge &g : SHOW_GAUGES) {
		MetricName m = metrics_name("krix_switch", g.base, g.unit, false);
		uint64_t v64 = 0;
		uint32_t v32 = 0;
		if (g.u64)
			memcpy(&v64, raw + g.offset, sizeof(v64));
		else
			memcpy(&v32, raw + g.offset, sizeof(v32));
		metrics_family(&out, m, g.help);
		// A 32-bit gauge is widened to uint64_t for metrics_sample.
		metrics_sample(&out, m, nullptr, 0, g.u64 ? v64 : v32);
	}
	// Each port's labels are built once and reused for its age and for every counter family.
	std::vector<std::vector<MetricLabel>> labels(n);
	for (size_t i = 0; i < n; i++)
		labels[i] = {{"port", std::to_string(ports[i].port)},
			     {"kind", text_of(ports[i].kind, sizeof(ports[i].kind))},
			     {"name", text_of(ports[i].name, sizeof(ports[i].name))}};
	MetricName age = metrics_name("krix_switch_port", "attached_ms", "milliseconds", false);
	metrics_family(&out, age, "Time since the port was taken");
	for (size_t i = 0; i < n; i++)
		metrics_sample(&out, age, labels[i].data(), labels[i].size(), ports[i].attached_ms);
	/* Every counter of the one list, in its order; the first counter lies
	 * right after the fixed fields of the record. */
	const size_t first = offsetof(KrixMgmtPort, rx_frames);
	for (size_t c = 0; c < KRIX_PORT_COUNTER_COUNT; c++) {
		size_t at = first + c * sizeof(uint64_t);
		// Counters are consecutive uint64_t values starting at rx_frames. If filled covers only
		// the first two, the loop stops at the third. That counter and all later ones are then
		// left out for every port, including their HELP and TYPE lines.
		if (at + sizeof(uint64_t) > filled)
			break;
		const PortCounterInfo &info = PORT_COUNTER_INFO[c];
		MetricName m = metrics_name("krix_switch_port", info.name, info.unit, true);
		metrics_family(&out, m, info.help);
		for (size_t i = 0; i < n; i++) {
			uint64_t v;
			// Every port's record is read at the same offset at, which was checked against filled
			// above.
			memcpy(&v, reinterpret_cast<const uint8_t *>(&ports[i]) + at, sizeof(v));
			metrics_sample(&out, m, labels[i].data(), labels[i].size(), v);
		}
	}
	return out;
}

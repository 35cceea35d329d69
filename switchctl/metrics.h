/*
 * metrics.h: the Prometheus text exposition format, version 0.0.4, which
 * Prometheus, node_exporter's textfile collector and OpenMetrics parsers
 * all read: per family a HELP and a TYPE line, then one sample per line,
 * labels in braces with their values escaped. Names follow Prometheus's
 * rules: counters end in _total, and a quantity carries its base unit in
 * its name (seconds, bytes), so milliseconds are shown as seconds.
 */
#ifndef SWITCHCTL_METRICS_H
#define SWITCHCTL_METRICS_H

#include "../switch/mgmt_wire.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct MetricLabel {
	const char *name;
	std::string value;
};

/* A quantity's name, type and how its values are shown. */
struct MetricName {
	std::string name; /* the whole sample name, e.g. krix_switch_port_rx_frames_total */
	bool        counter;
	bool        ms_to_seconds;
};

/*
 * The name of a quantity called base (e.g. "rx_frames", "held_ms") under
 * prefix, in unit ("frames", "bytes", "milliseconds", ...): a quantity in
 * milliseconds is shown in seconds, its name's _ms becoming _seconds; a
 * name that does not end in its unit gets it appended; a counter gets
 * _total.
 */
MetricName metrics_name(const char *prefix, const char *base, const char *unit, bool counter);

/* Appends the HELP and TYPE lines of m with help text help. */
void metrics_family(std::string *out, const MetricName &m, const char *help);

/* Appends one sample of m with n labels; value in m's unit on the wire
 * (milliseconds for a quantity shown in seconds). */
void metrics_sample(std::string *out, const MetricName &m, const MetricLabel *labels, size_t n,
		    uint64_t value);

/* Everything krix_switchctl metrics prints: the switch's state as gauges,
 * and per port its age and every counter of counters.h, labelled with the
 * port's number, kind and name. filled: the bytes of each port record the
 * switch sent (mgmt_record_read); counters beyond them are left out. */
std::string metrics_text(const KrixMgmtShow &show, const KrixMgmtPort *ports, size_t n, size_t filled);

/* A label value escaped: backslash, double quote and line feed. */
std::string metrics_escape_label(const std::string &v);

/* A HELP text escaped: backslash and line feed. */
std::string metrics_escape_help(const std::string &v);

#endif

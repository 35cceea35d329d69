/*
 * metrics.cpp: writing the text exposition format. Everything a label
 * value may hold came from a local user (a plug's description, a device
 * name), so values are escaped and any byte outside printable ASCII is
 * replaced, as in the rest of krix_switchctl's output.
 */
#include "metrics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

bool ends_with(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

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

MetricName metrics_name(const char *prefix, const char *base, const char *unit, bool counter)
{
	std::string name = std::string(prefix) + "_" + base;
	bool ms = strcmp(unit, "ms") == 0;

	if (ms) {
		if (ends_with(name, "_ms"))
			name.resize(name.size() - 3);
		name += "_seconds";
	} else if (*unit != '\0' && !ends_with(name, std::string("_") + unit)) {
		name += std::string("_") + unit;
	}
	if (counter)
		name += "_total";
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
	if (n > 0)
		*out += "}";
	if (m.ms_to_seconds)
		snprintf(buf, sizeof(buf), " %" PRIu64 ".%03u\n", value / 1000, (unsigned)(value % 1000));
	else
		snprintf(buf, sizeof(buf), " %" PRIu64 "\n", value);
	*out += buf;
}

/*
 * metrics_test.cpp: names and escaping of the Prometheus text format, row
 * by row. The whole output of a running switch goes through promtool and
 * the Python client's parser in the switch's own tests.
 */
#include "metrics.h"

#include <gtest/gtest.h>

// The rows expect a base ending in _ms to lose that suffix and be named in seconds, whether the
// unit is "ms" or "milliseconds"; a unit the base already ends with is not repeated (rx_frames),
// one it lacks is appended (drop_queue gets _frames), an empty unit adds nothing, and only
// counters get _total.
TEST(MetricsTest, NamesCarryBaseUnitsAndTotal)
{
	struct Row {
		const char *base, *unit;
		bool counter;
		const char *want;
		// Whether the value is printed divided by 1000, as the text-format test shows with 1234
		// printed as 1.234.
		bool seconds;
	};
	const Row rows[] = {
		{"rx_frames", "frames", true, "krix_switch_port_rx_frames_total", false},
		{"rx_bytes", "bytes", true, "krix_switch_port_rx_bytes_total", false},
		{"held_ms", "milliseconds", true, "krix_switch_port_held_seconds_total", true},
		{"drop_queue", "frames", true, "krix_switch_port_drop_queue_frames_total", false},
		{"attached", "ms", false, "krix_switch_port_attached_seconds", true},
		{"ports_used", "", false, "krix_switch_port_ports_used", false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.want);
		MetricName m = metrics_name("krix_switch_port", row.base, row.unit, row.counter);
		EXPECT_EQ(m.name, row.want);
		EXPECT_EQ(m.counter, row.counter);
		EXPECT_EQ(m.ms_to_seconds, row.seconds);
	}
}

// Label values escape the double quote, backslash and line feed; help text escapes backslash and
// line feed but keeps quotes raw; a tab and DEL (0x7f) become '?' in both.
TEST(MetricsTest, LabelValuesAndHelpAreEscaped)
{
	struct Row {
		const char *in, *label, *help;
	};
	const Row rows[] = {
		{"plain", "plain", "plain"},
		{"a \"quoted\" name", "a \\\"quoted\\\" name", "a \"quoted\" name"},
		{"back\\slash", "back\\\\slash", "back\\\\slash"},
		{"two\nlines", "two\\nlines", "two\\nlines"},
		{"tab\there\x7f", "tab?here?", "tab?here?"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.in);
		EXPECT_EQ(metrics_escape_label(row.in), row.label);
		EXPECT_EQ(metrics_escape_help(row.in), row.help);
	}
}

TEST(MetricsTest, FamilyAndSamplesInTheTextFormat)
{
	std::string out;
	MetricName held = metrics_name("krix_switch_port", "held_ms", "ms", true);
	MetricName used = metrics_name("krix_switch", "ports_used", "", false);
	const MetricLabel labels[] = {{"port", "3"}, {"kind", "plug"}, {"name", "vm \"one\""}};

	metrics_family(&out, held, "Time the port's frames waited for a slower plug.");
	// The count limits how many labels are printed, so 3 gives all three in order and 1 keeps port
	// only; the raw 1234 and 5 milliseconds print as 1.234 and 0.005.
	metrics_sample(&out, held, labels, 3, 1234);
	metrics_sample(&out, held, labels, 1, 5);
	metrics_family(&out, used, "Ports in use.");
	// With no labels the name and value are printed with no braces, and the gauge's whole number
	// has no decimal point.
	metrics_sample(&out, used, nullptr, 0, 2);
	EXPECT_EQ(out,
		  "# HELP krix_switch_port_held_seconds_total Time the port's frames waited for a slower plug.\n"
		  "# TYPE krix_switch_port_held_seconds_total counter\n"
		  "krix_switch_port_held_seconds_total{port=\"3\",kind=\"plug\",name=\"vm \\\"one\\\"\"} 1.234\n"
		  "krix_switch_port_held_seconds_total{port=\"3\"} 0.005\n"
		  "# HELP krix_switch_ports_used Ports in use.\n"
		  "# TYPE krix_switch_ports_used gauge\n"
		  "krix_switch_ports_used 2\n");
}

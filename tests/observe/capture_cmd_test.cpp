/*
 * capture_cmd_test.cpp: krix_switchctl capture's arguments, accepted and
 * refused, row by row.
 */
#include "capture_cmd.h"
#include "../../switch/capture_wire.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

/* Splits a command line at spaces; "~" stands for an empty word. */
std::vector<std::string> words(const std::string &line)
{
	// argv[0] is "capture", so the parser sees the words as the capture command's own arguments.
	std::vector<std::string> w = {"capture"};
	std::istringstream in(line);
	std::string s;
	while (in >> s)
		w.push_back(s == "~" ? "" : s);
	return w;
}

bool parse(const std::string &line, CaptureArgs *a, std::string *err)
{
	std::vector<std::string> w = words(line);
	std::vector<char *> argv;
	// argv points into the strings of w, which must therefore stay alive until capture_parse_args
	// returns.
	for (std::string &s : w)
		argv.push_back(s.data());
	return capture_parse_args((int)argv.size(), argv.data(), a, err);
}

} // namespace

TEST(CaptureCmdTest, ReadsOptionsPortAndFilter)
{
	struct Row {
		const char *line;
		int32_t port;
		uint8_t dir;
		uint32_t snaplen;
		uint64_t count;
		bool nano;
		const char *filter;
	};
	// Port "all" gives 0, and "-s 0" gives the default of 262144. "--" ends the options, so the
	// "-c" after the port becomes the filter.
	const Row rows[] = {
		{"3", 3, KRIX_CAPTURE_INOUT, 262144, 0, false, ""},
		{"all icmp or arp", 0, KRIX_CAPTURE_INOUT, 262144, 0, false, "icmp or arp"},
		{"-Q in -s 96 -c 10 --nano 7 tcp port 80", 7, KRIX_CAPTURE_IN, 96, 10, true, "tcp port 80"},
		{"-Q out -s 0 2", 2, KRIX_CAPTURE_OUT, 262144, 0, false, ""},
		{"-- 4 -c", 4, KRIX_CAPTURE_INOUT, 262144, 0, false, "-c"},
		/* After the port every word is the filter's, options too. */
		{"3 -w x", 3, KRIX_CAPTURE_INOUT, 262144, 0, false, "-w x"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.line);
		CaptureArgs a;
		std::string err;
		ASSERT_TRUE(parse(row.line, &a, &err)) << err;
		EXPECT_EQ(a.port, row.port);
		EXPECT_EQ(a.dir, row.dir);
		EXPECT_EQ(a.snaplen, row.snaplen);
		EXPECT_EQ(a.count, row.count);
		EXPECT_EQ(a.nano, row.nano);
		EXPECT_EQ(a.filter, row.filter);
	}
}

TEST(CaptureCmdTest, RefusesWhatItCannotRead)
{
	struct Row {
		const char *line, *err;
	};
	// Messages are compared whole, so any change to their wording breaks a row.
	const Row rows[] = {
		{"", "a port is missing"},
		{"-Q in", "a port is missing"},
		{"-Q sideways 3", "invalid direction: sideways (in, out or inout)"},
		{"-c 0 3", "invalid count: 0"},
		{"-c 10x 3", "invalid count: 10x"},
		{"-c -1 3", "invalid count: -1"},
		{"-s 262145 3", "invalid snap length: 262145"},
		{"-x 3", "unknown option -x"},
		{"0", "invalid port: 0"},
		{"port3", "invalid port: port3"},
		{"-w", "-w needs a value"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.line);
		CaptureArgs a;
		std::string err;
		EXPECT_FALSE(parse(row.line, &a, &err));
		EXPECT_EQ(err, row.err);
	}
}

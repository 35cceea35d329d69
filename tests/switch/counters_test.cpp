/*
 * counters_test.cpp: the one list of counters (counters.h) and what is
 * derived from it agree: the JSON fields of `krix_switchctl -j ports`, the
 * key=value pairs of the log line of a freed port, and their values.
 */
#include "counters.h"
#include "mgmt_proto.h"
#include "switch_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

/* The "key": value members of the first JSON object in text. */
Pairs json_members(const std::string &text)
{
	Pairs out;
	size_t end = text.find('}');
	std::string obj = text.substr(0, end);
	std::regex member("\"([a-z_]+)\": (\"[^\"]*\"|[0-9.]+)");

	for (std::sregex_iterator it(obj.begin(), obj.end(), member), last; it != last; ++it)
		out.emplace_back((*it)[1], (*it)[2]);
	return out;
}

/* The key=value pairs after "; " in the log line of port p's detach. */
Pairs detach_pairs(const std::string &log, int p)
{
	Pairs out;
	std::string head = "krix_switch: port " + std::to_string(p) + " (";
	size_t at = log.find(head);
	if (at == std::string::npos)
		return out;
	std::string line = log.substr(at, log.find('\n', at) - at);
	std::string pairs = line.substr(line.find("; ") + 2);
	std::regex pair("([a-z_]+)=([^ ]+)");

	for (std::sregex_iterator it(pairs.begin(), pairs.end(), pair), last; it != last; ++it)
		out.emplace_back((*it)[1], (*it)[2]);
	return out;
}

std::string run(const std::string &cmd)
{
	std::string text;
	char buf[4096];
	size_t n;
	FILE *f = popen(cmd.c_str(), "r");

	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		text.append(buf, n);
	pclose(f);
	return text;
}

std::string slurp(const std::string &path)
{
	return run("cat " + path);
}

class CountersTest : public SwitchFixture {};

TEST_F(CountersTest, ListLogLineAndSwitchctlAgree)
{
	start(2);
	/* Something to count under several names: frames received, frames
	 * sent to the other plug, frames too short and from a group. */
	Frame good = make_frame("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:0a", 60);
	Frame tiny = make_frame("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:0a", 14);
	tiny.resize(13);
	Frame group = make_frame("ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", 60);
	for (const Frame *f : {&good, &good, &tiny, &group})
		ASSERT_EQ(krix_send(plugs[0], f->data(), f->size(), 0), (ssize_t)f->size());
	Frame got;
	ASSERT_TRUE(plug_recv(plugs[1], &got));
	ASSERT_TRUE(plug_recv(plugs[1], &got));

	std::string json;
	Pairs ports;
	/* The switch counts the dropped frames when it reads them, which may
	 * be after the good ones arrived. */
	for (int i = 0; i < 200; i++) {
		json = run(harness_bin("krix_switchctl") + " -s " + sw.dir + " -j ports");
		ports = json_members(json.substr(json.find('{', 1)));
		if (json.find("\"drop_source\": 1") != std::string::npos)
			break;
		usleep(10000);
	}
	krix_close(plugs[0]);
	plugs.erase(plugs.begin());
	ASSERT_TRUE(switch_log_has(sw, "port 1 ("));
	ASSERT_TRUE(switch_log_has(sw, "detached"));
	Pairs logged = detach_pairs(slurp(sw.log), 1);

	/* The JSON fields: the record's fixed fields, then every counter. */
	const MgmtRecord *rec = mgmt_record(REPLY_PORTS);
	ASSERT_EQ(ports.size(), rec->nfields) << json;
	size_t fixed = rec->nfields - KRIX_PORT_COUNTER_COUNT;
	for (size_t i = 0; i < KRIX_PORT_COUNTER_COUNT; i++)
		EXPECT_EQ(ports[fixed + i].first, PORT_COUNTER_INFO[i].name);

	/* The log line: the kind, then every counter under the same name and,
	 * with nothing sent in between, the same value. */
	ASSERT_EQ(logged.size(), 1 + KRIX_PORT_COUNTER_COUNT) << slurp(sw.log);
	EXPECT_EQ(logged[0], (std::pair<std::string, std::string>{"kind", "plug"}));
	for (size_t i = 0; i < KRIX_PORT_COUNTER_COUNT; i++) {
		SCOPED_TRACE(PORT_COUNTER_INFO[i].name);
		EXPECT_EQ(logged[1 + i].first, PORT_COUNTER_INFO[i].name);
		EXPECT_EQ(logged[1 + i].second, ports[fixed + i].second);
	}
	auto value = [&](const char *name) {
		for (const auto &kv : logged)
			if (kv.first == name)
				return kv.second;
		return std::string("absent");
	};
	EXPECT_EQ(value("rx_frames"), "2");
	EXPECT_EQ(value("rx_bytes"), "120");
	EXPECT_EQ(value("drop_size"), "1");
	EXPECT_EQ(value("drop_source"), "1");
}

} // namespace

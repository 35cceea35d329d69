/*
 * port_test.cpp: the port table's highest port held, where every loop over
 * the ports held ends: a port beyond it would never be polled, read or
 * flooded to. Each case takes and frees ports in some order on a table of
 * eight and checks the highest after every step.
 */
#include "port.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

/* A kind that does nothing: the table only needs one to mark a port held. */
PortOps idle_kind()
{
	PortOps ops{};
	ops.kind = "test";
	return ops;
}

const PortOps TEST_OPS = idle_kind();

/* A step: take port p (p > 0) or free port -p (p < 0); then expect last. */
struct Step {
	int p;
	int last;
};

struct LastCase {
	const char *name;
	std::vector<Step> steps;
};

const LastCase LAST_CASES[] = {
	{"none held", {}},
	{"one port", {{3, 3}, {-3, 0}}},
	{"the highest goes, the next one is found below a gap", {{1, 1}, {5, 5}, {8, 8}, {-8, 5}, {-5, 1}}},
	{"a lower port goes and the highest stays", {{2, 2}, {7, 7}, {-2, 7}, {4, 7}, {-7, 4}}},
	{"the first free port after the highest went", {{0, 1}, {0, 2}, {0, 3}, {-3, 2}, {0, 3}}},
	{"the last port of the table", {{8, 8}, {1, 8}, {-8, 1}, {-1, 0}}},
};

TEST(PortTableTest, LastIsTheHighestPortHeld)
{
	port_init(8);
	for (const LastCase &c : LAST_CASES) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(port_last(), 0);
		for (const Step &s : c.steps) {
			if (s.p >= 0)
				ASSERT_GT(port_take(s.p, &TEST_OPS, -1, -1, 0, "test"), 0);
			else
				port_detach(-s.p, "test");
			EXPECT_EQ(port_last(), s.last) << "after " << s.p;
		}
		port_detach_all();
		EXPECT_EQ(port_last(), 0);
	}
}

} // namespace

/*
 * switch_fixture.h: the fixture of the switch's tests: a real krix_switch
 * of the test's own, plugs on its first ports, both gone at the end.
 */
#ifndef SWITCH_FIXTURE_H
#define SWITCH_FIXTURE_H

#include "switch_harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

class SwitchFixture : public ::testing::Test {
protected:
	SwitchProc sw;
	std::vector<KRIXCONN *> plugs;

	void TearDown() override
	{
		for (KRIXCONN *c : plugs)
			krix_close(c);
		switch_cleanup(&sw);
	}

	/* Starts the switch and n plugs, plug i on port i + 1. */
	void start(int n, const std::vector<std::string> &extra = {})
	{
		ASSERT_TRUE(switch_start(&sw, extra));
		for (int i = 0; i < n; i++) {
			plugs.push_back(plug_open(sw, i + 1));
			ASSERT_NE(plugs.back(), nullptr) << strerror(errno);
		}
	}
};

#endif

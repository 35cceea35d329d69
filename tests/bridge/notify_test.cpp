// Readiness reports: one datagram to the socket named in $NOTIFY_SOCKET, a
// path or an abstract name, and nothing at all without the variable.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "notify.h"

namespace {

// A datagram socket that stands in for the service manager, bound at a
// path in a directory of its own or at an abstract name.
struct NotifyTest : testing::Test {
	char dir[64] = "/tmp/notify_test.XXXXXX";
	int fd = -1;

	void SetUp() override
	{
		ASSERT_NE(mkdtemp(dir), nullptr);
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
		ASSERT_GE(fd, 0);
	}

	void TearDown() override
	{
		unsetenv("NOTIFY_SOCKET");
		close(fd);
		unlink(path().c_str());
		rmdir(dir);
	}

	std::string path() const { return std::string(dir) + "/notify"; }

	void bind_path()
	{
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path().c_str());
		ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
	}

	// Binds "\0NAME" exactly as long as the name, as a service manager
	// that hands out "@NAME" does.
	void bind_abstract(const std::string &name)
	{
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		memcpy(sa.sun_path + 1, name.data(), name.size());
		socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
		ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), len), 0) << strerror(errno);
	}

	// The next datagram, or "" when none is waiting.
	std::string received()
	{
		char buf[256];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
	}
};

TEST_F(NotifyTest, WithoutTheVariableNothingIsSentAndNothingFails)
{
	bind_path();
	unsetenv("NOTIFY_SOCKET");
	testing::internal::CaptureStderr();
	EXPECT_TRUE(notify_send("READY=1"));
	notify_ready();
	notify_stopping();
	setenv("NOTIFY_SOCKET", "", 1);
	EXPECT_TRUE(notify_send("READY=1"));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(received(), "");
}

TEST_F(NotifyTest, ReadyAndStoppingReachAPathSocket)
{
	bind_path();
	setenv("NOTIFY_SOCKET", path().c_str(), 1);
	notify_ready();
	EXPECT_EQ(received(), "READY=1");
	notify_stopping();
	EXPECT_EQ(received(), "STOPPING=1");
	EXPECT_EQ(received(), "");
}

// An abstract name is matched on its exact length: an address padded with
// NUL bytes to the size of sun_path would name another socket.
TEST_F(NotifyTest, ReadyReachesAnAbstractSocket)
{
	std::string name = std::string("notify_test.") + std::to_string(getpid()) + "." + (dir + 17);
	bind_abstract(name);
	setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
	notify_ready();
	EXPECT_EQ(received(), "READY=1");
}

// An address the bridge cannot use is a warning, never the end of the
// bridge: the service manager's start timeout decides what it means.
TEST_F(NotifyTest, UnusableAddressesAreWarningsOnly)
{
	struct Row {
		const char *name;
		std::string address;
		const char *want;
	} rows[] = {
		{"relative path", "notify", "krix_vxlan: NOTIFY_SOCKET: unusable address \"notify\"\n"},
		{"longer than sun_path", "/" + std::string(200, 'x'),
		 "krix_vxlan: NOTIFY_SOCKET: unusable address"},
		{"nobody listens", std::string(dir) + "/nobody", "krix_vxlan: sendto(NOTIFY_SOCKET): "},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		setenv("NOTIFY_SOCKET", row.address.c_str(), 1);
		testing::internal::CaptureStderr();
		EXPECT_FALSE(notify_send("READY=1"));
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(err.rfind(row.want, 0), 0u) << err;
	}
}

} // namespace

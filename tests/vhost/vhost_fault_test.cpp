/*
 * vhost_fault_test.cpp: guest memory whose file shrinks under the switch's
 * mapping. A touch of a lost page must read zeros and mark the mapping
 * lost instead of ending the process, through vhost_fault's registry alone
 * and through a memory table of vhost_mem; a SIGBUS anywhere else must
 * still end the process by that signal (in a child, as a death test).
 */
#include "vhost_fault.h"
#include "vhost_mem.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const size_t PAGE = size_t(sysconf(_SC_PAGESIZE));
const size_t LEN = 8 * PAGE;

/* A memfd of LEN bytes that its owner may shrink, its pages marked. */
int guest_file(void)
{
	int fd = memfd_create("krix-test-guest", MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, off_t(LEN)) < 0)
		return -1;
	return fd;
}

uint8_t *map_shared(int fd)
{
	void *p = mmap(nullptr, LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

/* A byte read the compiler may not leave out. */
uint8_t touch(const uint8_t *p)
{
	return *static_cast<const volatile uint8_t *>(p);
}

class VhostFaultTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		vhost_fault_init();
	}
};

struct ShrinkCase {
	const char *name;
	size_t      keep;    /* bytes the file keeps */
	size_t      touched; /* the first byte touched past them */
};

/* The whole mapping turns into zeros at the first touch of a lost page,
 * the part the file kept too, and takes writes from then on; the page
 * before the cut is read without a fault first. */
TEST_F(VhostFaultTest, ShrunkMappingReadsZerosAndIsMarkedLost)
{
	const ShrinkCase cases[] = {
		{"shrunk to nothing", 0, 0},
		{"shrunk to half", LEN / 2, LEN / 2 + 5},
		{"shrunk by its last page", LEN - PAGE, LEN - 1},
	};
	for (const ShrinkCase &c : cases) {
		SCOPED_TRACE(c.name);
		int fd = guest_file();
		ASSERT_GE(fd, 0);
		uint8_t *m = map_shared(fd);
		ASSERT_NE(m, nullptr);
		memset(m, 0xa5, LEN);
		int e = vhost_fault_add(m, LEN);
		ASSERT_GE(e, 0);
		unsigned before = vhost_fault_count();
		ASSERT_EQ(ftruncate(fd, off_t(c.keep)), 0);
		if (c.keep > 0) {
			EXPECT_EQ(touch(m + c.keep - 1), 0xa5) << "a kept page";
			EXPECT_FALSE(vhost_fault_lost(e));
		}
		EXPECT_EQ(touch(m + c.touched), 0);
		EXPECT_TRUE(vhost_fault_lost(e));
		EXPECT_EQ(vhost_fault_count(), before + 1);
		for (size_t i = 0; i < LEN; i += PAGE / 2)
			ASSERT_EQ(touch(m + i), 0) << "byte " << i;
		m[LEN - 1] = 7;
		EXPECT_EQ(touch(m + LEN - 1), 7);
		EXPECT_EQ(vhost_fault_count(), before + 1) << "the replacement faulted again";
		vhost_fault_remove(e);
		EXPECT_EQ(munmap(m, LEN), 0);
		close(fd);
	}
}

/* Through a memory table: the region lost is the table's that was
 * shrunk, another table goes on, and both unmap. */
TEST_F(VhostFaultTest, MemoryTableKnowsItLostARegion)
{
	VhostMem mem[2] = {};
	int files[2];
	for (int k = 0; k < 2; k++) {
		files[k] = guest_file();
		ASSERT_GE(files[k], 0);
		int fd = dup(files[k]);
		VhostMemTable t = {};
		t.nregions = 1;
		t.regions[0] = {0x100000, LEN - PAGE, 0x7000000000ull, PAGE};
		ASSERT_EQ(vhost_mem_map(&mem[k], t, &fd, 1), 0);
		memset(vhost_mem_gpa(mem[k], 0x100000, LEN - PAGE), 0x5a, LEN - PAGE);
	}
	ASSERT_EQ(ftruncate(files[0], 2 * PAGE), 0);
	EXPECT_FALSE(vhost_mem_lost(mem[0]));
	uint8_t *lost = vhost_mem_gpa(mem[0], 0x100000 + 4 * PAGE, 1);
	ASSERT_NE(lost, nullptr);
	EXPECT_EQ(touch(lost), 0);
	EXPECT_TRUE(vhost_mem_lost(mem[0]));
	EXPECT_FALSE(vhost_mem_lost(mem[1]));
	EXPECT_EQ(touch(vhost_mem_gpa(mem[1], 0x100000 + 4 * PAGE, 1)), 0x5a);
	for (int k = 0; k < 2; k++) {
		void *at = mem[k].r[0].map;
		vhost_mem_unmap(&mem[k]);
		EXPECT_EQ(mem[k].n, 0);
		/* Unmapped, the range is free again: a hint there is taken as is. */
		void *again = mmap(at, LEN, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		EXPECT_EQ(again, at) << "table " << k << " left its mapping behind";
		if (again != MAP_FAILED)
			munmap(again, LEN);
		close(files[k]);
	}
}

/* What a SIGBUS outside registered guest memory does: it must still end
 * the process by that signal, so that a fault of the switch's own leaves
 * a core. Each case runs in a child of its own. */
void unregistered_file(void)
{
	int fd = guest_file();
	uint8_t *m = map_shared(fd);
	ftruncate(fd, 0);
	touch(m + PAGE);
}

void removed_entry(void)
{
	int fd = guest_file();
	uint8_t *m = map_shared(fd);
	vhost_fault_remove(vhost_fault_add(m, LEN));
	ftruncate(fd, 0);
	touch(m + PAGE);
}

void next_to_a_registered_one(void)
{
	int fd = guest_file();
	uint8_t *m = map_shared(fd);
	/* Registered: all but the last page, which is the fault's. */
	vhost_fault_add(m, LEN - PAGE);
	ftruncate(fd, 0);
	touch(m + LEN - PAGE);
}

void sent_by_kill(void)
{
	kill(getpid(), SIGBUS);
}

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED 1
#endif
#endif

/* A sanitizer's own SIGBUS handler, installed before the switch's, is
 * what the switch's passes the signal on to: it reports and exits. */
#ifdef SANITIZED
bool ended_by_sigbus(int status)
{
	return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}
const char *SIGBUS_REPORT = "AddressSanitizer: BUS";
#else
bool ended_by_sigbus(int status)
{
	return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
}
const char *SIGBUS_REPORT = "";
#endif

TEST_F(VhostFaultTest, OtherSigbusStillEndsTheProcess)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case {
		const char *name;
		void (*run)(void);
	};
	const Case cases[] = {
		{"a file nobody registered", unregistered_file},
		{"a mapping no longer registered", removed_entry},
		{"a page past a registered mapping", next_to_a_registered_one},
		{"a SIGBUS sent with kill", sent_by_kill},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EXIT(
			{
				vhost_fault_init();
				c.run();
				_exit(0);
			},
			ended_by_sigbus, SIGBUS_REPORT);
	}
}

} // namespace

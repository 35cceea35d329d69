/*
 * vhost_fault.cpp: the SIGBUS handler for guest memory and the registry of
 * mappings it reads.
 *
 * The handler runs on the thread that touched the page, in the middle of
 * whatever that thread was doing, possibly an update of the registry
 * itself. So the registry is a fixed array of lock-free atomics, and each
 * entry goes through three states: FREE, CLAIMED (being written or being
 * taken down: the handler ignores it) and LIVE (start and length are
 * complete). An entry becomes LIVE only after its fields are written and
 * stops being LIVE before its mapping is unmapped, so a handler that
 * interrupts either step sees a whole entry or none. Claiming takes a
 * compare-and-swap, so threads that map guest memory of their own (the
 * tests run devices on threads) do not take the same entry.
 *
 * The handler itself allocates nothing, takes no lock and logs nothing.
 * It calls sigaction and raise, which POSIX allows in a handler, and
 * mmap, which POSIX does not list but which is a plain system call, with
 * no lock in the C library, on every system the switch runs on.
 */
#include "vhost_fault.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/mman.h>

/* Not every system has it; those without reserve nothing anyway. */
#ifndef MAP_NORESERVE
#define MAP_NORESERVE 0
#endif

namespace {

enum : int { FREE, CLAIMED, LIVE };

struct Entry {
	std::atomic<int>       state;
	std::atomic<uintptr_t> start;
	std::atomic<size_t>    len;
	std::atomic<int>       lost;
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uintptr_t>::is_always_lock_free &&
		      std::atomic<size_t>::is_always_lock_free,
	      "the SIGBUS handler reads the registry without locks");

Entry entries[VHOST_FAULT_MAPS];
/* One past the highest entry ever taken, so that the handler and the
 * search for a free entry look at only as many as were ever used. */
std::atomic<int> top;
std::atomic<unsigned> replaced;
struct sigaction before;

/* Replaces entry e's mapping, the whole of it, by private zero pages, so
 * that the access that faulted and every later one find memory. Writes go
 * to those pages and are lost with them; no page is reserved for them,
 * as a large guest's memory would not fit twice. */
bool replace(Entry &e)
{
	void *at = reinterpret_cast<void *>(e.start.load());
	void *p = mmap(at, e.len.load(), PROT_READ | PROT_WRITE,
		       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return false;
	e.lost.store(1);
	replaced.fetch_add(1);
	return true;
}

void on_sigbus(int sig, siginfo_t *si, void *)
{
	int saved = errno;
	uintptr_t a = reinterpret_cast<uintptr_t>(si->si_addr);
	/* Only a fault has an address; a SIGBUS sent with kill() has none. */
	bool fault = si->si_code > 0;
	int n = top.load();
	for (int i = 0; fault && i < n; i++) {
		Entry &e = entries[i];
		if (e.state.load() != LIVE || a - e.start.load() >= e.len.load())
			continue;
		if (replace(e)) {
			errno = saved;
			return;
		}
		break;
	}
	/* Not guest memory, or memory that could not be replaced: a fault of
	 * the switch's own. What was there before takes it: returning makes a
	 * fault happen again, a sent signal is sent again. */
	sigaction(sig, &before, nullptr);
	if (!fault)
		raise(sig);
	errno = saved;
}

} // namespace

void vhost_fault_init(void)
{
	/* A second call would make the handler its own predecessor. */
	static bool installed;
	if (installed)
		return;
	installed = true;
	struct sigaction sa = {};
	sa.sa_sigaction = on_sigbus;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGBUS, &sa, &before);
}

int vhost_fault_add(void *map, size_t len)
{
	for (int i = 0; i < VHOST_FAULT_MAPS; i++) {
		Entry &e = entries[i];
		int free_state = FREE;
		if (!e.state.compare_exchange_strong(free_state, CLAIMED))
			continue;
		e.start.store(reinterpret_cast<uintptr_t>(map));
		e.len.store(len);
		e.lost.store(0);
		int t = top.load();
		while (t < i + 1 && !top.compare_exchange_weak(t, i + 1)) {
		}
		e.state.store(LIVE);
		return i;
	}
	return -1;
}

void vhost_fault_remove(int i)
{
	if (i < 0 || i >= VHOST_FAULT_MAPS)
		return;
	entries[i].state.store(CLAIMED);
	entries[i].len.store(0);
	entries[i].state.store(FREE);
}

bool vhost_fault_lost(int i)
{
	return i >= 0 && i < VHOST_FAULT_MAPS && entries[i].lost.load(std::memory_order_relaxed);
}

unsigned vhost_fault_count(void)
{
	return replaced.load(std::memory_order_relaxed);
}

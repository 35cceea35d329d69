/*
 * vhost_mem.cpp: mapping a guest's memory table and translating addresses
 * into it. A table holds at most eight regions, so a straight search is
 * as fast as anything cleverer; it is done once per descriptor.
 */
#include "vhost_mem.h"

#include "log.h"
#include "vhost_fault.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* [a, a + len) within [base, base + size), without overflow anywhere. */
bool inside(uint64_t a, uint64_t len, uint64_t base, uint64_t size)
{
	return a >= base && a - base <= size && len <= size - (a - base);
}

void close_all(int *fds, int nfds)
{
	for (int i = 0; i < nfds; i++) {
		if (fds[i] >= 0)
			close(fds[i]);
		fds[i] = -1;
	}
}

/* Maps one region whole, from the start of its file, as the front end's
 * offset may be anything. */
int map_region(VhostRegion *r, const VhostMemRegion &w, int fd)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		return -errno;
	uint64_t end = w.mmap_offset + w.size;
	if (end < w.size || end > uint64_t(st.st_size) || end > SIZE_MAX)
		return -EINVAL;
#ifdef F_GET_SEALS
	/* A file that its owner may still shrink can take pages from under
	 * the mapping; vhost_fault catches the touch of such a page, and the
	 * port stops then. File and hugetlbfs guest memory is never sealed,
	 * so this is no fault of the front end's. */
	int seals = fcntl(fd, F_GET_SEALS);
	if (seals < 0 || !(seals & F_SEAL_SHRINK))
		log_line(LOG_DEBUG, "vhost: guest memory is not sealed against shrinking");
#endif
	void *p = mmap(nullptr, size_t(end), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		return -errno;
	/* Memory the handler does not know of would end the switch when it
	 * faults, so it is not used at all. */
	int fault = vhost_fault_add(p, size_t(end));
	if (fault < 0) {
		munmap(p, size_t(end));
		return -ENOSPC;
	}
	*r = {w.gpa, w.size, w.uva, static_cast<uint8_t *>(p) + w.mmap_offset, p, size_t(end), fault};
	return 0;
}

} // namespace

/* The switch's pointer to [a, a + len) in the regions' guest (gpa) or
 * front end (uva) view. */
static uint8_t *translate(const VhostMem &m, uint64_t VhostRegion::*view, uint64_t a, uint64_t len)
{
	for (int i = 0; i < m.n; i++) {
		const VhostRegion &r = m.r[i];
		if (inside(a, len, r.*view, r.size))
			return r.host + (a - r.*view);
	}
	return nullptr;
}

uint8_t *vhost_mem_gpa(const VhostMem &m, uint64_t gpa, uint64_t len)
{
	return translate(m, &VhostRegion::gpa, gpa, len);
}

uint8_t *vhost_mem_uva(const VhostMem &m, uint64_t uva, uint64_t len)
{
	return translate(m, &VhostRegion::uva, uva, len);
}

int vhost_mem_check(const VhostMemTable &t)
{
	if (t.nregions < 1 || t.nregions > VHOST_MEM_REGIONS_MAX)
		return -EINVAL;
	for (uint32_t i = 0; i < t.nregions; i++) {
		const VhostMemRegion &w = t.regions[i];
		if (w.size == 0 || w.gpa + w.size < w.gpa || w.uva + w.size < w.uva)
			return -EINVAL;
	}
	return 0;
}

int vhost_mem_map(VhostMem *m, const VhostMemTable &t, int *fds, int nfds)
{
	int err = vhost_mem_check(t);
	if (err == 0 && nfds != int(t.nregions))
		err = -EINVAL;
	VhostMem fresh{};
	for (int i = 0; err == 0 && i < nfds; i++) {
		err = map_region(&fresh.r[i], t.regions[i], fds[i]);
		if (err == 0)
			fresh.n = i + 1;
	}
	close_all(fds, nfds);
	if (err) {
		vhost_mem_unmap(&fresh);
		return err;
	}
	vhost_mem_unmap(m);
	*m = fresh;
	return 0;
}

bool vhost_mem_lost(const VhostMem &m)
{
	if (vhost_fault_count() == 0)
		return false;
	for (int i = 0; i < m.n; i++)
		if (vhost_fault_lost(m.r[i].fault))
			return true;
	return false;
}

/* A region the handler replaced is unmapped all the same: its zero pages
 * lie exactly where the file's were. */
void vhost_mem_unmap(VhostMem *m)
{
	for (int i = 0; i < m->n; i++) {
		vhost_fault_remove(m->r[i].fault);
		if (m->r[i].map)
			munmap(m->r[i].map, m->r[i].map_len);
	}
	m->n = 0;
}

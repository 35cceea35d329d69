/*
 * vhost_mem.h: a vhost-user guest's memory as the switch sees it: the
 * regions of the last SET_MEM_TABLE, each mapped from the descriptor that
 * came with it. Every address the guest or the front end names is turned
 * into a pointer here, and only when the whole range lies inside one
 * mapped region; there is no other way from a guest address to memory.
 */
#ifndef SWITCH_VHOST_MEM_H
#define SWITCH_VHOST_MEM_H

#include "vhost_msg.h"

#include <cstddef>
#include <cstdint>

struct VhostRegion {
	uint64_t gpa;     /* the guest's physical address of its first byte */
	uint64_t size;
	uint64_t uva;     /* the front end's virtual address of its first byte */
	uint8_t *host;    /* the switch's */
	void    *map;     /* what vhost_mem_map mapped (nullptr: memory of the caller) */
	size_t   map_len;
	int      fault = -1; /* map's entry in vhost_fault's registry, or -1 */
};

struct VhostMem {
	int         n;
	VhostRegion r[VHOST_MEM_REGIONS_MAX];
};

/* The switch's pointer to the guest's [gpa, gpa + len), or nullptr when
 * that range is not wholly inside one region. */
uint8_t *vhost_mem_gpa(const VhostMem &m, uint64_t gpa, uint64_t len);

/* The same for an address of the front end's (ring addresses are those). */
uint8_t *vhost_mem_uva(const VhostMem &m, uint64_t uva, uint64_t len);

/* Checks a table's regions: none empty, none wrapping around the address
 * space in either view. 0 or -EINVAL. */
int vhost_mem_check(const VhostMemTable &t);

/*
 * Maps the regions of t, region i from fds[i], into *m, and then only
 * unmaps what *m held before: a table that cannot be mapped leaves the old
 * one in place. Every descriptor is closed, mapped or not. A descriptor
 * shorter than its region is refused, since a page past its end has no
 * memory behind it. Each mapping is registered with vhost_fault, so that
 * a front end that shrinks the file later costs it this memory (see
 * vhost_mem_lost), not the switch its life. 0 or a negative errno.
 */
int vhost_mem_map(VhostMem *m, const VhostMemTable &t, int *fds, int nfds);

/* True when the front end shrank the file under a region of m since it was
 * mapped: that region now reads as zeros, and nothing taken from it or put
 * into it is real. */
bool vhost_mem_lost(const VhostMem &m);

/* Unmaps every region of m and empties it. */
void vhost_mem_unmap(VhostMem *m);

#endif

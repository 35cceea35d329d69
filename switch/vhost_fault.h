/*
 * vhost_fault.h: guest memory that its front end takes away. A front end
 * keeps the descriptor of every region it shares and may shrink the file
 * under the switch's mapping at any time; the next touch of a page past
 * the new end raises SIGBUS, whose default action would end the switch
 * with every port on it. The switch therefore registers each mapping of
 * guest memory here, and a SIGBUS handler replaces a mapping that faults
 * with anonymous zero memory, marks it lost and lets the access go on;
 * the port that owns it then stops. A SIGBUS anywhere else is a fault of
 * the switch's own and ends it as it always did.
 */
#ifndef SWITCH_VHOST_FAULT_H
#define SWITCH_VHOST_FAULT_H

#include <cstddef>

/* How many mappings may be registered at once: two regions for each of
 * the most ports a switch has, and a table in the middle of its change
 * holds both the old regions and the new. */
constexpr int VHOST_FAULT_MAPS = 8192;

/* Installs the SIGBUS handler; once, at start, before guest memory is
 * mapped. What was installed before it (the default action, or a
 * sanitizer's handler) still gets every SIGBUS that is not guest memory's. */
void vhost_fault_init(void);

/* Registers the mapping [map, map + len); its entry, or -1 when every
 * entry is taken. */
int vhost_fault_add(void *map, size_t len);

/* Forgets entry i (ignores -1), before its mapping is unmapped. */
void vhost_fault_remove(int i);

/* True once entry i's mapping has faulted and been replaced by zeros. */
bool vhost_fault_lost(int i);

/* Mappings replaced since the start, for a cheap check that none was. */
unsigned vhost_fault_count(void);

#endif

/*
 * filter.h: a tcpdump filter expression turned into the program the switch
 * runs on each frame. libpcap compiles it, for Ethernet frames and the
 * given snap length; the switch's own check then decides whether the switch
 * would take it, so that a refusal is explained here, not found there.
 */
#ifndef SWITCHCTL_FILTER_H
#define SWITCHCTL_FILTER_H

#include "../switch/bpf.h"

#include <cstdint>
#include <string>
#include <vector>

/* Compiles expr (the empty expression takes every frame) into *prog.
 * Returns false with *err set when libpcap refuses the expression or the
 * switch would refuse the program. */
bool filter_compile(const char *expr, uint32_t snaplen, std::vector<BpfInsn> *prog, std::string *err);

#endif

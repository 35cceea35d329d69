/*
 * bpf.h: the classic packet filter programs that a capture client hands the
 * switch. krix_switchctl compiles a tcpdump expression with libpcap; the
 * switch runs the result on every frame the capture sees. The program comes
 * from any local user who may manage the switch, so the switch takes only
 * what it can bound: classic instructions it knows, jumps that only go
 * forward and land inside the program, a last instruction that returns,
 * scratch memory within its 16 words and no division by a constant zero.
 * Such a program runs each instruction at most once per frame, and every
 * load from the frame is checked against its length as it runs.
 */
#ifndef SWITCH_BPF_H
#define SWITCH_BPF_H

#include <cstddef>
#include <cstdint>

/* One instruction, laid out as libpcap's struct bpf_insn, so that a
 * compiled program is sent as it is. */
struct BpfInsn {
	uint16_t code;
	uint8_t  jt;
	uint8_t  jf;
	uint32_t k;
};
static_assert(sizeof(BpfInsn) == 8, "the instruction layout is shared with libpcap");

/* The longest program taken, and so the most instructions run per frame. */
constexpr size_t BPF_PROGRAM_MAX = 4096;
/* The scratch memory a program may use, in 32-bit words. */
constexpr uint32_t BPF_SCRATCH_WORDS = 16;

/* nullptr when the n instructions of prog form a program the switch runs;
 * otherwise why not, as a short phrase naming the instruction. The phrase
 * lives in a static buffer until the next call. */
const char *bpf_check(const BpfInsn *prog, size_t n);

/* Runs a program that passed bpf_check on the len bytes of frame and
 * returns how many of them to keep: 0 when the frame does not match, or
 * when the program read beyond its end. */
uint32_t bpf_run(const BpfInsn *prog, const uint8_t *frame, size_t len);

#endif

/*
 * bpf.cpp: checking and running classic packet filter programs. The check
 * is strict so that the run can be simple: once every instruction is known,
 * every jump lands further on inside the program and the last instruction
 * returns, a run is a walk from the first instruction to a return that
 * visits each instruction at most once. What the check cannot see, the
 * frame's length and the divisor in X, the run checks as it goes.
 */
#include "bpf.h"

#include <cstdio>

namespace {

/* The instruction codes taken, class | size | mode or class | op | source,
 * as the classic filter machine numbers them. */
enum : uint16_t {
	LD_IMM = 0x00,
	LD_ABS_W = 0x20,
	LD_ABS_H = 0x28,
	LD_ABS_B = 0x30,
	LD_IND_W = 0x40,
	LD_IND_H = 0x48,
	LD_IND_B = 0x50,
	LD_MEM = 0x60,
	LD_LEN = 0x80,
	LDX_IMM = 0x01,
	LDX_MEM = 0x61,
	LDX_LEN = 0x81,
	LDX_MSH = 0xb1,
	ST = 0x02,
	STX = 0x03,
	ADD_K = 0x04, ADD_X = 0x0c,
	SUB_K = 0x14, SUB_X = 0x1c,
	MUL_K = 0x24, MUL_X = 0x2c,
	DIV_K = 0x34, DIV_X = 0x3c,
	OR_K = 0x44, OR_X = 0x4c,
	AND_K = 0x54, AND_X = 0x5c,
	LSH_K = 0x64, LSH_X = 0x6c,
	RSH_K = 0x74, RSH_X = 0x7c,
	NEG = 0x84,
	MOD_K = 0x94, MOD_X = 0x9c,
	XOR_K = 0xa4, XOR_X = 0xac,
	JA = 0x05,
	JEQ_K = 0x15, JEQ_X = 0x1d,
	JGT_K = 0x25, JGT_X = 0x2d,
	JGE_K = 0x35, JGE_X = 0x3d,
	JSET_K = 0x45, JSET_X = 0x4d,
	RET_K = 0x06,
	RET_A = 0x16,
	TAX = 0x07,
	TXA = 0x87,
};

constexpr uint16_t CLASS_MASK = 0x07;
constexpr uint16_t CLASS_JMP = 0x05;
constexpr uint16_t CLASS_RET = 0x06;

bool known(uint16_t code)
{
	switch (code) {
	case LD_IMM: case LD_ABS_W: case LD_ABS_H: case LD_ABS_B:
	case LD_IND_W: case LD_IND_H: case LD_IND_B: case LD_MEM: case LD_LEN:
	case LDX_IMM: case LDX_MEM: case LDX_LEN: case LDX_MSH:
	case ST: case STX:
	case ADD_K: case ADD_X: case SUB_K: case SUB_X: case MUL_K: case MUL_X:
	case DIV_K: case DIV_X: case OR_K: case OR_X: case AND_K: case AND_X:
	case LSH_K: case LSH_X: case RSH_K: case RSH_X: case NEG:
	case MOD_K: case MOD_X: case XOR_K: case XOR_X:
	case JA: case JEQ_K: case JEQ_X: case JGT_K: case JGT_X:
	case JGE_K: case JGE_X: case JSET_K: case JSET_X:
	case RET_K: case RET_A: case TAX: case TXA:
		return true;
	default:
		return false;
	}
}

char why_buf[96];

const char *refuse(size_t pc, const char *what)
{
	snprintf(why_buf, sizeof(why_buf), "instruction %zu: %s", pc, what);
	return why_buf;
}

/* What is wrong with instruction pc of a program of n, or nullptr. */
const char *check_one(const BpfInsn &in, size_t pc, size_t n)
{
	/* Instructions left after this one: where a jump may land. */
	size_t after = n - pc - 1;

	if (!known(in.code)) {
		snprintf(why_buf, sizeof(why_buf), "instruction %zu: unknown code 0x%04x", pc,
			 (unsigned)in.code);
		return why_buf;
	}
	switch (in.code) {
	case LD_MEM: case LDX_MEM: case ST: case STX:
		if (in.k >= BPF_SCRATCH_WORDS)
			return refuse(pc, "scratch memory out of range");
		break;
	case DIV_K: case MOD_K:
		if (in.k == 0)
			return refuse(pc, "division by zero");
		break;
	case LSH_K: case RSH_K:
		if (in.k >= 32)
			return refuse(pc, "shift by 32 or more");
		break;
	case JA:
		if (in.k >= after)
			return refuse(pc, "jump beyond the end");
		break;
	default:
		if ((in.code & CLASS_MASK) == CLASS_JMP && (in.jt >= after || in.jf >= after))
			return refuse(pc, "jump beyond the end");
		break;
	}
	return nullptr;
}

/* Big-endian loads of 1, 2 or 4 bytes at off, when they fit in len. */
bool load(const uint8_t *frame, size_t len, uint64_t off, unsigned size, uint32_t *v)
{
	if (off > len || len - off < size)
		return false;
	const uint8_t *p = frame + off;
	*v = size == 1 ? p[0]
	     : size == 2 ? (uint32_t)(p[0] << 8 | p[1])
			 : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
	return true;
}

} // namespace

const char *bpf_check(const BpfInsn *prog, size_t n)
{
	if (n == 0)
		return "empty program";
	if (n > BPF_PROGRAM_MAX) {
		snprintf(why_buf, sizeof(why_buf), "%zu instructions, more than %zu", n,
			 BPF_PROGRAM_MAX);
		return why_buf;
	}
	for (size_t pc = 0; pc < n; pc++) {
		const char *why = check_one(prog[pc], pc, n);
		if (why != nullptr)
			return why;
	}
	if ((prog[n - 1].code & CLASS_MASK) != CLASS_RET)
		return refuse(n - 1, "the last instruction does not return");
	return nullptr;
}

uint32_t bpf_run(const BpfInsn *prog, const uint8_t *frame, size_t len)
{
	uint32_t a = 0, x = 0, v;
	uint32_t mem[BPF_SCRATCH_WORDS] = {};
	/* The frame's length as the program sees it; frames are far shorter. */
	uint32_t wire = (uint32_t)len;

	for (const BpfInsn *in = prog;; in++) {
		uint32_t k = in->k;
		switch (in->code) {
		case LD_IMM: a = k; break;
		case LD_ABS_W: if (!load(frame, len, k, 4, &a)) return 0; break;
		case LD_ABS_H: if (!load(frame, len, k, 2, &a)) return 0; break;
		case LD_ABS_B: if (!load(frame, len, k, 1, &a)) return 0; break;
		case LD_IND_W: if (!load(frame, len, (uint64_t)x + k, 4, &a)) return 0; break;
		case LD_IND_H: if (!load(frame, len, (uint64_t)x + k, 2, &a)) return 0; break;
		case LD_IND_B: if (!load(frame, len, (uint64_t)x + k, 1, &a)) return 0; break;
		case LD_MEM: a = mem[k]; break;
		case LD_LEN: a = wire; break;
		case LDX_IMM: x = k; break;
		case LDX_MEM: x = mem[k]; break;
		case LDX_LEN: x = wire; break;
		case LDX_MSH:
			if (!load(frame, len, k, 1, &v))
				return 0;
			x = (v & 0xf) << 2;
			break;
		case ST: mem[k] = a; break;
		case STX: mem[k] = x; break;
		case ADD_K: a += k; break;
		case ADD_X: a += x; break;
		case SUB_K: a -= k; break;
		case SUB_X: a -= x; break;
		case MUL_K: a *= k; break;
		case MUL_X: a *= x; break;
		case DIV_K: a /= k; break;
		case DIV_X: if (x == 0) return 0; a /= x; break;
		case MOD_K: a %= k; break;
		case MOD_X: if (x == 0) return 0; a %= x; break;
		case OR_K: a |= k; break;
		case OR_X: a |= x; break;
		case AND_K: a &= k; break;
		case AND_X: a &= x; break;
		case XOR_K: a ^= k; break;
		case XOR_X: a ^= x; break;
		case LSH_K: a <<= k; break;
		case LSH_X: a = x < 32 ? a << x : 0; break;
		case RSH_K: a >>= k; break;
		case RSH_X: a = x < 32 ? a >> x : 0; break;
		case NEG: a = 0u - a; break;
		case JA: in += k; break;
		case JEQ_K: in += a == k ? in->jt : in->jf; break;
		case JEQ_X: in += a == x ? in->jt : in->jf; break;
		case JGT_K: in += a > k ? in->jt : in->jf; break;
		case JGT_X: in += a > x ? in->jt : in->jf; break;
		case JGE_K: in += a >= k ? in->jt : in->jf; break;
		case JGE_X: in += a >= x ? in->jt : in->jf; break;
		case JSET_K: in += (a & k) ? in->jt : in->jf; break;
		case JSET_X: in += (a & x) ? in->jt : in->jf; break;
		case RET_K: return k;
		case RET_A: return a;
		case TAX: x = a; break;
		case TXA: a = x; break;
		default:
			/* bpf_check lets no other code through. */
			return 0;
		}
	}
}

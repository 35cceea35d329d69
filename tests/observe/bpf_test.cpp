/*
 * bpf_test.cpp: the switch's filter machine. Programs it must refuse, one
 * row per rule; hand-written programs at the edges of the frame and of
 * arithmetic; and every program libpcap compiles from a set of tcpdump
 * expressions, run on a set of frames by the switch and by libpcap's own
 * machine, which must agree on every pair.
 */
#include "bpf.h"
#include "filter.h"
#include "frames.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

namespace {

// Builds one instruction. k comes before the jump offsets so that most rows can leave jt and jf
// out, while the braces fill the fields in code, jt, jf, k order.
BpfInsn op(uint16_t code, uint32_t k = 0, uint8_t jt = 0, uint8_t jf = 0)
{
	return {code, jt, jf, k};
}

/* Codes used below, as the classic machine numbers them. */
constexpr uint16_t LD_IMM = 0x00, LD_W = 0x20, LD_H = 0x28, LD_B = 0x30, LD_IND_W = 0x40,
		   LD_MEM = 0x60, LD_LEN = 0x80, LDX_IMM = 0x01, LDX_MEM = 0x61, LDX_MSH = 0xb1,
		   ST = 0x02, DIV_K = 0x34, DIV_X = 0x3c, MOD_K = 0x94, LSH_K = 0x64,
		   LSH_X = 0x6c, RSH_X = 0x7c, NEG = 0x84, JA = 0x05, JEQ_K = 0x15, JSET_K = 0x45,
		   RET_K = 0x06, RET_A = 0x16, TXA = 0x87;

} // namespace

// Each row must be refused by bpf_check, and its reason must contain the row's text. For the
// wrapping jump, the target 0 + 1 + 0xffffffff comes to 0 in 32-bit arithmetic, so it has to be
// refused as out of range rather than run as a jump back to the start.
TEST(BpfTest, RefusesProgramsItCannotBound)
{
	struct Row {
		const char *name;
		std::vector<BpfInsn> prog;
		const char *why; /* part of the reason given */
	};
	const Row rows[] = {
		{"empty", {}, "empty"},
		{"too long", std::vector<BpfInsn>(BPF_PROGRAM_MAX + 1, op(RET_K, 1)), "more than"},
		{"unknown code", {op(0xff), op(RET_K)}, "unknown code 0x00ff"},
		{"return of X, which no compiler emits", {op(0x0e), op(RET_K)}, "unknown code"},
		{"last instruction does not return", {op(RET_K), op(LD_IMM)}, "does not return"},
		{"jump past the end", {op(JA, 1), op(RET_K)}, "jump beyond"},
		{"jump that wraps around", {op(JA, 0xffffffff), op(RET_K)}, "jump beyond"},
		{"true branch past the end", {op(JEQ_K, 0, 1, 0), op(RET_K)}, "jump beyond"},
		{"false branch past the end", {op(JEQ_K, 0, 0, 1), op(RET_K)}, "jump beyond"},
		{"division by constant zero", {op(DIV_K, 0), op(RET_K)}, "division by zero"},
		{"remainder by constant zero", {op(MOD_K, 0), op(RET_K)}, "division by zero"},
		{"store beyond scratch memory", {op(ST, BPF_SCRATCH_WORDS), op(RET_K)}, "scratch"},
		{"load beyond scratch memory", {op(LDX_MEM, 1000), op(RET_K)}, "scratch"},
		{"shift by 32", {op(LSH_K, 32), op(RET_K)}, "shift"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const char *why = bpf_check(row.prog.data(), row.prog.size());
		// This is an ASSERT and not an EXPECT because the next line builds a std::string from why,
		// which must not be null.
		ASSERT_NE(why, nullptr);
		EXPECT_NE(std::string(why).find(row.why), std::string::npos) << why;
	}
}

TEST(BpfTest, RunsAtTheEdgesOfFrameAndArithmetic)
{
	// Every byte holds its own index, so each load below has a known value: the word at 56 is
	// bytes 0x38..0x3b read big-endian.
	std::vector<uint8_t> frame(60);
	for (size_t i = 0; i < frame.size(); i++)
		frame[i] = (uint8_t)i;
	struct Row {
		const char *name;
		std::vector<BpfInsn> prog;
		uint32_t want;
	};
	// The edge rows expect 0 from loads that reach past byte 59. The indexed row shows why. X
	// 0xfffffff0 plus 0x20 would wrap to 0x10 inside the frame if the sum were taken in 32 bits.
	// In the MSH row, byte 14 holds 14, and (14 & 0xf) * 4 gives 56. Division by a zero X stops
	// the program with 0 before it reaches RET_K 99. In the JSET row, byte 1 is 1, so the true
	// branch (offset 0) returns 10.
	const Row rows[] = {
		{"constant return", {op(RET_K, 1234)}, 1234},
		{"last word of the frame", {op(LD_W, 56), op(RET_A)}, 0x38393a3b},
		{"word one byte past the end", {op(LD_W, 57), op(RET_A)}, 0},
		{"offset near 2^32 does not wrap", {op(LD_B, 0xffffffff), op(RET_A)}, 0},
		{"half word", {op(LD_H, 12), op(RET_A)}, 0x0c0d},
		{"indexed load whose sum overflows 32 bits",
		 {op(LDX_IMM, 0xfffffff0), op(LD_IND_W, 0x20), op(RET_A)}, 0},
		{"frame length", {op(LD_LEN), op(RET_A)}, 60},
		{"header length from the low nibble",
		 {op(LDX_MSH, 14), op(TXA), op(RET_A)}, (14 & 0xf) * 4},
		{"division by X of zero ends with no match",
		 {op(LD_IMM, 7), op(LDX_IMM, 0), op(DIV_X), op(RET_K, 99)}, 0},
		{"shift by X of 32 or more gives zero",
		 {op(LD_IMM, 0xffffffff), op(LDX_IMM, 40), op(LSH_X), op(RET_A)}, 0},
		{"right shift by X", {op(LD_IMM, 0x80), op(LDX_IMM, 4), op(RSH_X), op(RET_A)}, 8},
		{"negation wraps", {op(LD_IMM, 1), op(NEG), op(RET_A)}, 0xffffffff},
		{"scratch memory keeps what was stored",
		 {op(LD_IMM, 77), op(ST, 15), op(LD_IMM, 0), op(LD_MEM, 15), op(RET_A)}, 77},
		{"scratch memory starts at zero", {op(LD_IMM, 5), op(LD_MEM, 3), op(RET_A)}, 0},
		{"jump over a return",
		 {op(JA, 1), op(RET_K, 1), op(RET_K, 2)}, 2},
		{"conditional on a set bit",
		 {op(LD_B, 1), op(JSET_K, 1, 0, 1), op(RET_K, 10), op(RET_K, 20)}, 10},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// The checker must accept each program first, so a row the checker refuses fails here and
		// not inside bpf_run.
		ASSERT_EQ(bpf_check(row.prog.data(), row.prog.size()), nullptr);
		EXPECT_EQ(bpf_run(row.prog.data(), frame.data(), frame.size()), row.want);
	}
}

/* The switch's machine and libpcap's decide every frame alike, for every
 * program libpcap makes from these expressions. */
TEST(BpfTest, AgreesWithLibpcapOnCompiledFilters)
{
	// The empty expression matches everything. The division row divides by zero only at run time,
	// since ip[8] - ip[8] is computed from loads. The shift row takes its amount from a frame
	// byte, which may be 32 or more. ether[1000:4] reads past the end of the test frames.
	const char *exprs[] = {
		"",
		"icmp or arp",
		"ether host 52:54:00:00:00:01",
		"ether broadcast",
		"tcp port 80",
		"tcp[tcpflags] & tcp-syn != 0",
		"ip6 and udp port 53",
		"vlan 10 and icmp",
		"vlan and ip",
		"ip[9] == 1 and len > 60",
		"ip[2:2] / (ip[8] - ip[8]) = 0",
		"ip[2:2] << ip[0] > 7",
		"not (ip or ip6 or arp)",
		"ether[1000:4] = 0",
	};
	std::vector<TestFrame> frames = test_frames();
	for (const char *expr : exprs) {
		SCOPED_TRACE(std::string("expression \"") + expr + "\"");
		// Each expression is compiled with two snap lengths, so both the whole-frame and the
		// cut-short versions of the program are checked against libpcap.
		for (uint32_t snaplen : {262144u, 96u}) {
			std::vector<BpfInsn> prog;
			std::string err;
			ASSERT_TRUE(filter_compile(expr, snaplen, &prog, &err)) << err;
			// The cast relies on BpfInsn having the same layout as libpcap's struct bpf_insn:
			// code, jt, jf, k.
			const auto *ref = reinterpret_cast<const struct bpf_insn *>(prog.data());
			for (const TestFrame &f : frames) {
				SCOPED_TRACE(f.name);
				// libpcap is given the frame's length as both its wire and buffer length, and the
				// two full return values must be equal, not just both zero or both nonzero.
				EXPECT_EQ(bpf_run(prog.data(), f.bytes.data(), f.bytes.size()),
					  bpf_filter(ref, f.bytes.data(), (u_int)f.bytes.size(),
						     (u_int)f.bytes.size()));
			}
		}
	}
}

TEST(BpfTest, CompilerErrorsAreExplained)
{
	std::vector<BpfInsn> prog;
	std::string err;

	// An expression cut off after "port" must fail with a message that mentions syntax.
	EXPECT_FALSE(filter_compile("tcp port", 262144, &prog, &err));
	EXPECT_NE(err.find("syntax"), std::string::npos) << err;
	EXPECT_FALSE(filter_compile("ip[0] / 0 = 1", 262144, &prog, &err));
	// Only that some message was given is checked here; its wording is not.
	EXPECT_FALSE(err.empty());
}

/* The frames are what their names say, as tcpdump sees them. */
TEST(BpfTest, CompiledFiltersPickTheFramesTheyName)
{
	struct Row {
		const char *expr;
		const char *frame;
		bool match;
	};
	// The empty expression must match even the frame named "empty".
	const Row rows[] = {
		{"icmp or arp", "arp request", true},
		{"icmp or arp", "icmp echo", true},
		{"icmp or arp", "tcp syn to 80", false},
		{"tcp port 80", "tcp syn to 80", true},
		{"tcp[tcpflags] & tcp-syn != 0", "tcp syn to 80", true},
		{"ip6 and udp port 53", "udp over ipv6", true},
		{"vlan 10 and icmp", "vlan 10 icmp", true},
		{"vlan 10 and icmp", "icmp echo", false},
		{"ether host 52:54:00:00:00:01", "arp request", true},
		{"ether host 52:54:00:00:00:01", "noise", false},
		{"", "empty", true},
	};
	std::vector<TestFrame> frames = test_frames();
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.expr) + " on " + row.frame);
		std::vector<BpfInsn> prog;
		std::string err;
		ASSERT_TRUE(filter_compile(row.expr, 262144, &prog, &err)) << err;
		for (const TestFrame &f : frames) {
			// Rows pick their frame from test_frames by name.
			if (std::string(f.name) != row.frame)
				continue;
			// A nonzero return counts as a match; the number of bytes kept is not checked here.
			EXPECT_EQ(bpf_run(prog.data(), f.bytes.data(), f.bytes.size()) != 0, row.match);
		}
	}
}

/*
 * filter.cpp: compiling with libpcap. A "dead" handle is enough: it carries
 * the link type and snap length the compiler needs and opens no device, so
 * compiling needs no privilege and touches no network.
 */
#include "filter.h"

#include <cstring>

#ifdef KRIX_HAVE_PCAP
#include <pcap/pcap.h>

static_assert(sizeof(struct bpf_insn) == sizeof(BpfInsn), "libpcap's instruction layout");

bool filter_compile(const char *expr, uint32_t snaplen, std::vector<BpfInsn> *prog, std::string *err)
{
	pcap_t *p = pcap_open_dead(DLT_EN10MB, (int)snaplen);
	struct bpf_program code;

	if (p == nullptr) {
		*err = "libpcap: out of memory";
		return false;
	}
	/* Optimised, as tcpdump compiles it; no netmask, so "ip broadcast"
	 * is refused with libpcap's own explanation. */
	if (pcap_compile(p, &code, expr, 1, PCAP_NETMASK_UNKNOWN) < 0) {
		*err = pcap_geterr(p);
		pcap_close(p);
		return false;
	}
	prog->resize(code.bf_len);
	memcpy(prog->data(), code.bf_insns, code.bf_len * sizeof(BpfInsn));
	pcap_freecode(&code);
	pcap_close(p);
	const char *why = bpf_check(prog->data(), prog->size());
	if (why != nullptr) {
		*err = std::string("the switch would refuse the compiled program: ") + why;
		return false;
	}
	return true;
}
#else

/* Built without libpcap: every frame, as the empty expression compiles to,
 * and no other expression. */
bool filter_compile(const char *expr, uint32_t snaplen, std::vector<BpfInsn> *prog, std::string *err)
{
	static constexpr uint16_t RET_K = 0x06;

	if (*expr != '\0') {
		*err = "this krix_switchctl was built without libpcap, which filters need";
		return false;
	}
	*prog = {{RET_K, 0, 0, snaplen}};
	return true;
}
#endif

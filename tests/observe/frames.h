/*
 * frames.h: a handful of real frames for the capture tests: ARP, ICMP,
 * TCP and UDP over IPv4 and IPv6, a VLAN tag, and frames cut short where a
 * filter reads past their end.
 */
#ifndef TESTS_OBSERVE_FRAMES_H
#define TESTS_OBSERVE_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

struct TestFrame {
	const char          *name;
	std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> hex_bytes(const std::string &hex)
{
	std::vector<uint8_t> v;

	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		v.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
	return v;
}

inline std::vector<TestFrame> test_frames(void)
{
	const std::string A = "525400000001", B = "525400000002", BC = "ffffffffffff";
	const std::string ip4 = "4500003c000040004001" "0000" "c0000201c0000202";
	std::vector<TestFrame> f = {
		{"arp request", hex_bytes(BC + A + "0806" "0001080006040001" + A + "c0000201" +
					  "000000000000c0000202" + std::string(36, '0'))},
		{"icmp echo", hex_bytes(B + A + "0800" + ip4 + "0800f7ff00000000" + std::string(64, 'a'))},
		{"tcp syn to 80", hex_bytes(B + A + "0800" "4500002c00004000400600" "00c0000201c0000202" +
					    "c35000500000000100000000" "6002ffff00000000" "020405b4")},
		{"udp over ipv6", hex_bytes(B + A + "86dd" "6000000000081140" + std::string(32, '1') +
					    std::string(32, '2') + "1234003500080000")},
		{"vlan 10 icmp", hex_bytes(B + A + "8100000a" "0800" + ip4 + "0800f7ff00000000" +
					   std::string(64, 'b'))},
		{"ipv4 cut after its header length", hex_bytes(B + A + "0800" "4f")},
		{"header only", hex_bytes(B + A + "0800")},
		{"six bytes", hex_bytes(B)},
		{"empty", {}},
	};
	std::vector<uint8_t> noise;
	for (int i = 0; i < 1500; i++)
		noise.push_back((uint8_t)(i * 37 + 11));
	f.push_back({"noise", noise});
	return f;
}

#endif

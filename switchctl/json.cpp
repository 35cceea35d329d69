/*
 * json.cpp: JSON strings (RFC 8259, section 7). A raw control character
 * below 0x20 is not allowed inside a string, so it is written as its short
 * escape where there is one and as \u00XX otherwise; a reader that parses
 * line by line would otherwise see a record cut in two by a line feed.
 * Bytes from 0x80 up pass as they are.
 */
#include "json.h"

#include <cstdio>

std::string json_quote(const std::string &s)
{
	std::string q = "\"";

	for (char ch : s) {
		unsigned char c = (unsigned char)ch;
		char esc[8];

		switch (c) {
		case '"': q += "\\\""; break;
		case '\\': q += "\\\\"; break;
		case '\b': q += "\\b"; break;
		case '\f': q += "\\f"; break;
		case '\n': q += "\\n"; break;
		case '\r': q += "\\r"; break;
		case '\t': q += "\\t"; break;
		default:
			if (c < 0x20) {
				snprintf(esc, sizeof(esc), "\\u%04x", c);
				q += esc;
			} else {
				q += ch;
			}
		}
	}
	return q + "\"";
}

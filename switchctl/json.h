/*
 * json.h: the one piece of JSON that krix_switchctl writes by hand, a
 * string, shared by monitor's event lines and the tables of every other
 * command.
 */
#ifndef SWITCHCTL_JSON_H
#define SWITCHCTL_JSON_H

#include <string>

/* s as a JSON string with its quotes: the quote, the backslash and every
 * control character escaped, so that any bytes give one valid value. */
std::string json_quote(const std::string &s);

#endif

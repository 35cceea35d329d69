/*
 * monitor.h: krix_switchctl monitor's lines, one per event of the switch
 * (switch/event.h): a timestamp, what happened and to what, as words for
 * people or as one JSON object per line for programs.
 */
#ifndef SWITCHCTL_MONITOR_H
#define SWITCHCTL_MONITOR_H

#include "../switch/event_wire.h"

#include <cstddef>
#include <string>

/* The line for e, without its line feed. counter_names names the counters
 * of a detach event in the order the switch sends them (n of them); a
 * counter beyond them is shown by its number. */
std::string monitor_line(const KrixEvent &e, const char *const *counter_names, size_t n, bool json);

#endif

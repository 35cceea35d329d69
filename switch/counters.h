/*
 * counters.h: the one list of what the switch counts per port. Everything
 * that names or carries a counter is derived from KRIX_PORT_COUNTERS: the
 * PortCounters struct, the management record (mgmt_wire.h), the log line
 * of a freed port, the columns and JSON fields of `krix_switchctl ports`,
 * and the metrics text. A new counter is one line here and the line of
 * code that counts it; a reader of the management protocol built before it
 * sees it as absent, one built after it sees an older switch's as absent.
 *
 * Each entry: X(name, unit, help). name is the key everywhere (log line,
 * JSON, metrics); unit is what it counts, in the plural ("frames",
 * "bytes", "milliseconds"); help is one sentence for people. Received and
 * sent are seen from the switch: rx counts what came in from the port, tx
 * what went out to it. A dropped frame counts once, under its cause, and
 * neither as received nor as sent. New counters go at the end: their place
 * in the list is their place in the management record.
 *
 * Kept to the C preprocessor, so that mgmt_wire.h stays plain C.
 */
#ifndef SWITCH_COUNTERS_H
#define SWITCH_COUNTERS_H

#include <stdint.h>

#define KRIX_PORT_COUNTERS(X)                                                                       \
	X(rx_frames, "frames", "Frames received from the port")                                     \
	X(rx_bytes, "bytes", "Bytes of the frames received from the port")                          \
	X(tx_frames, "frames", "Frames sent to the port")                                           \
	X(tx_bytes, "bytes", "Bytes of the frames sent to the port")                                \
	X(drop_queue, "frames", "Frames for the port dropped because its queue was full or failed") \
	X(drop_size, "frames", "Frames from the port dropped for a size outside the carried sizes") \
	X(drop_source, "frames", "Frames from the port dropped for a group or all-zero source")     \
	X(held_ms, "milliseconds", "Time the port's frames waited for a slower plug, in all")       \
	X(drop_nopeer, "frames", "Frames for the port dropped because it knew no peer to send to")   \
	X(learn_refused, "frames",                                                                  \
	  "Frames from the port whose source was not learned: held by another port, or no room")

/* One uint64_t per counter, in the order of the list. */
#define KRIX_COUNTER_FIELD(name, unit, help) uint64_t name;

/* What a port has carried since it was taken. */
typedef struct {
	KRIX_PORT_COUNTERS(KRIX_COUNTER_FIELD)
} PortCounters;

/* The name, unit and help text of one counter, for whoever lists them. */
typedef struct {
	const char *name;
	const char *unit;
	const char *help;
} PortCounterInfo;

#define KRIX_COUNTER_INFO(name, unit, help) {#name, unit, help},
#define KRIX_COUNTER_ONE(name, unit, help) +1

/* The number of counters. */
#define KRIX_PORT_COUNTER_COUNT (0 KRIX_PORT_COUNTERS(KRIX_COUNTER_ONE))

#ifdef __cplusplus
#include <cstddef>

/* The counters by name, in the order of the list. */
constexpr PortCounterInfo PORT_COUNTER_INFO[] = {KRIX_PORT_COUNTERS(KRIX_COUNTER_INFO)};

#define KRIX_COUNTER_ADDR(name, unit, help) &c.name,

/* Counter i of c, in the order of the list. */
inline uint64_t port_counter_value(const PortCounters &c, size_t i)
{
	const uint64_t *v[] = {KRIX_PORT_COUNTERS(KRIX_COUNTER_ADDR)};
	return *v[i];
}

static_assert(sizeof(PortCounters) == KRIX_PORT_COUNTER_COUNT * sizeof(uint64_t),
	      "PortCounters holds the counters and nothing else");
#endif

#endif

# The code under test that the harnesses link, shared by the libFuzzer build
# (fuzz/CMakeLists.txt) and the replay build (tests/regress/CMakeLists.txt).

# The switch without its main program and its logger: the replay build adds
# the real one, the libFuzzer build one that writes nothing.
set(HARNESS_SWITCH_SOURCES
  ${CMAKE_SOURCE_DIR}/switch/clock.cpp
  ${CMAKE_SOURCE_DIR}/switch/ctl.cpp
  ${CMAKE_SOURCE_DIR}/switch/fdb.cpp
  ${CMAKE_SOURCE_DIR}/switch/fwd.cpp
  ${CMAKE_SOURCE_DIR}/switch/loop.cpp
  ${CMAKE_SOURCE_DIR}/switch/port.cpp
  ${CMAKE_SOURCE_DIR}/switch/stream.cpp
  ${CMAKE_SOURCE_DIR}/switch/ring.cpp
  ${CMAKE_SOURCE_DIR}/switch/stream_port.cpp
  ${CMAKE_SOURCE_DIR}/switch/sys_linux.cpp
  ${CMAKE_SOURCE_DIR}/switch/tap_linux.cpp)
set(HARNESS_SWITCH_INCLUDE ${CMAKE_SOURCE_DIR}/switch)
# A learning table of 16 buckets instead of 4096: every plug that leaves
# makes the switch walk the whole table, which in a harness that attaches
# and detaches plugs on every input was a quarter of its time, and with
# few buckets the fuzzer fills them and reaches the entry that gives way.
set(HARNESS_SWITCH_DEFINITIONS FDB_BUCKET_BITS=4)
# Rings of 16 slots instead of 2048: a plug whose hello offers shared memory
# gets a region, which the switch populates as it maps it, and at 3 MB that
# cost many times a whole execution. Both the switch and the harnesses that
# read its rings must see the same size.
set(HARNESS_RING_DEFINITIONS KRIX_RING_SLOTS=16u)

# The plug library, linked in statically so that the harness calls it.
set(HARNESS_PLUG_SOURCES ${CMAKE_SOURCE_DIR}/krixplug/krixplug.c)
set(HARNESS_PLUG_INCLUDE ${CMAKE_SOURCE_DIR}/krixplug)

# The reading of management requests, pure functions on buffers.
set(HARNESS_MGMT_SOURCES ${CMAKE_SOURCE_DIR}/switch/mgmt_proto.cpp)
set(HARNESS_MGMT_INCLUDE ${CMAKE_SOURCE_DIR}/switch)

# The vhost-user device: its messages, guest memory, virtqueues; without a
# logger, which each build adds as for the switch.
set(HARNESS_VHOST_SOURCES
  ${CMAKE_SOURCE_DIR}/switch/vhost_msg.cpp
  ${CMAKE_SOURCE_DIR}/switch/vhost_mem.cpp
  ${CMAKE_SOURCE_DIR}/switch/vhost_vq.cpp
  ${CMAKE_SOURCE_DIR}/switch/vhost_dev.cpp)
set(HARNESS_VHOST_INCLUDE ${CMAKE_SOURCE_DIR}/switch)

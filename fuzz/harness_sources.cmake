# The code under test that the harnesses link, shared by the libFuzzer build
# (fuzz/CMakeLists.txt) and the replay build (tests/regress/CMakeLists.txt).
# Both compile the switch again with settings of their own, from the list of
# the core library (switch/CMakeLists.txt), so a module added there is fuzzed
# without a word here.

# The switch without its main program and its logger: the replay build adds
# the real one, the libFuzzer build one that writes nothing.
get_target_property(HARNESS_SWITCH_SOURCES krix_switch_core SOURCES)
get_target_property(harness_switch_dir krix_switch_core SOURCE_DIR)
list(REMOVE_ITEM HARNESS_SWITCH_SOURCES log.cpp)
list(TRANSFORM HARNESS_SWITCH_SOURCES PREPEND ${harness_switch_dir}/)
set(HARNESS_SWITCH_LOG ${harness_switch_dir}/log.cpp)
set(HARNESS_SWITCH_INCLUDE ${harness_switch_dir})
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

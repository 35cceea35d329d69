# What `cmake --install <build> --prefix P` puts under P: the four programs,
# the plug library with its header and pkg-config file, and the man pages.

# The library goes to P/lib on every host unless CMAKE_INSTALL_LIBDIR is
# given. GNUInstallDirs would choose a multiarch directory
# (lib/x86_64-linux-gnu) by itself for a /usr prefix on Debian; users and
# the pkg-config file expect plain lib. Debian's package build names the
# multiarch directory explicitly, which is where its library belongs.
if(NOT CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

foreach(program krix_vxlan krix_switch krix_switchctl krix_plug)
  # The installed programs find the installed library under any prefix,
  # without ldconfig or LD_LIBRARY_PATH. A package that puts the library
  # in the system's library directory needs no run path and turns it off
  # with CMAKE_SKIP_INSTALL_RPATH.
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# With SOVERSION set on the target this installs libkrixplug.so.3 and the
# libkrixplug.so link that `-lkrixplug` needs.
install(TARGETS krixplug LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/krixplug/krixplug.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config reports the library's own version, which `--atleast-version`
# compares; the project's version is the variable krix_version.
get_target_property(krixplug_version krixplug VERSION)

# The prefix is only known for certain at install time (`--prefix` may
# differ from the one configured), so krixplug.pc is written then. DESTDIR
# stays out of the file: it stages an install, it does not move it.
install(CODE "
  set(KRIXPLUG_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KRIXPLUG_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KRIXPLUG_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KRIXPLUG_VERSION \"${krixplug_version}\")
  set(KRIX_VERSION \"${PROJECT_VERSION}\")
  set(krixplug_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/krixplug.pc\")
  message(STATUS \"Installing: \${krixplug_pc}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/krixplug.pc.in\" \"\${krixplug_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${krixplug_pc}\")
")

install(FILES ${CMAKE_SOURCE_DIR}/krixplug/krix_plug.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/src/krix_vxlan.8 ${CMAKE_SOURCE_DIR}/switch/krix_switch.8
  ${CMAKE_SOURCE_DIR}/switchctl/krix_switchctl.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# How the programs link libusb, {fmt} and libjpeg-turbo.
#
# tavro::libusb: libusb-1.0 as pkg-config finds it; with TAVRO_SELF_CONTAINED
# its static archive and the system libraries and frameworks the archive
# needs (IOKit and CoreFoundation on macOS, libudev on Linux), so that no
# libusb shared library has to travel with the program.
# tavro::fmt: {fmt} as a library, or header-only (TAVRO_FMT_HEADER_ONLY) where
# the installed library was built against another standard library, or
# where the program must not need it at run time.

add_library(tavro_libusb INTERFACE)
add_library(tavro::libusb ALIAS tavro_libusb)
if(TAVRO_SELF_CONTAINED)
  find_library(TAVRO_LIBUSB_ARCHIVE NAMES libusb-1.0.a
               HINTS ${LIBUSB_LIBRARY_DIRS} ${LIBUSB_STATIC_LIBRARY_DIRS} NO_CACHE)
  if(NOT TAVRO_LIBUSB_ARCHIVE)
    message(FATAL_ERROR "TAVRO_SELF_CONTAINED needs libusb's static archive libusb-1.0.a "
                        "(searched in: ${LIBUSB_LIBRARY_DIRS})")
  endif()
  target_include_directories(tavro_libusb SYSTEM INTERFACE ${LIBUSB_INCLUDE_DIRS})
  # The archive's own dependencies, as its pkg-config file names them
  # (Libs.private), less libusb itself.
  set(tavro_libusb_private ${LIBUSB_STATIC_LDFLAGS})
  list(FILTER tavro_libusb_private EXCLUDE REGEX "^-lusb-1\\.0$")
  target_link_libraries(tavro_libusb INTERFACE ${TAVRO_LIBUSB_ARCHIVE} ${tavro_libusb_private})
  if(APPLE)
    target_link_libraries(tavro_libusb INTERFACE "-framework IOKit" "-framework CoreFoundation"
                                                 "-framework Security")
  endif()
  message(STATUS "libusb linked statically: ${TAVRO_LIBUSB_ARCHIVE} ${tavro_libusb_private}")
else()
  target_link_libraries(tavro_libusb INTERFACE PkgConfig::LIBUSB)
endif()

add_library(tavro_fmt INTERFACE)
add_library(tavro::fmt ALIAS tavro_fmt)
if(TAVRO_FMT_HEADER_ONLY)
  target_link_libraries(tavro_fmt INTERFACE fmt::fmt-header-only)
else()
  target_link_libraries(tavro_fmt INTERFACE fmt::fmt)
endif()

# tavro::turbojpeg: libjpeg-turbo for the simulated camera's pictures, from
# its static archive where there is one, so that the programs with a
# simulated camera need no JPEG library beside them.
add_library(tavro_turbojpeg INTERFACE)
add_library(tavro::turbojpeg ALIAS tavro_turbojpeg)
find_library(TAVRO_TURBOJPEG_ARCHIVE NAMES libturbojpeg.a HINTS ${TURBOJPEG_LIBRARY_DIRS})
if(TAVRO_TURBOJPEG_ARCHIVE)
  target_include_directories(tavro_turbojpeg SYSTEM INTERFACE ${TURBOJPEG_INCLUDE_DIRS})
  target_link_libraries(tavro_turbojpeg INTERFACE ${TAVRO_TURBOJPEG_ARCHIVE})
else()
  target_link_libraries(tavro_turbojpeg INTERFACE PkgConfig::TURBOJPEG)
endif()

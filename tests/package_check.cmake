# Installs the build into a temporary prefix and builds a small program
# against it twice: through find_package(tavro) and through pkg-config.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DPACKAGE_DIR=... -DCXX=... -DCXX_FLAGS=...
#         -DLIBDIR=... -P package_check.cmake
cmake_minimum_required(VERSION 3.20)

function(fail message)
  message(FATAL_ERROR "package check: ${message}")
endfunction()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("${what} failed (${rc}): ${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/tavro/tavro_ptp.hpp include/tavro/usb.hpp ${LIBDIR}/libtavro_ptp.a
             ${LIBDIR}/cmake/tavro/tavroConfig.cmake ${LIBDIR}/pkgconfig/tavro-ptp.pc)
  if(NOT EXISTS ${prefix}/${file})
    fail("${file} was not installed")
  endif()
endforeach()
# The driver's private headers stay private: only its public face is
# installed, and what that includes is installed too, without {fmt}.
if(EXISTS ${prefix}/include/tavro/transport.hpp OR EXISTS ${prefix}/include/transport.hpp)
  fail("a private header was installed")
endif()
file(GLOB installed RELATIVE ${prefix}/include/tavro ${prefix}/include/tavro/*)
list(SORT installed)
set(public bytes.hpp card.hpp constants.hpp error.hpp stop.hpp tavro_ptp.hpp usb.hpp usb_record.hpp)
if(NOT installed STREQUAL public)
  fail("the installed headers are '${installed}', not '${public}'")
endif()
foreach(header ${installed})
  file(STRINGS ${prefix}/include/tavro/${header} includes REGEX "^#include")
  foreach(line ${includes})
    if(line MATCHES "fmt/")
      fail("${header} includes {fmt}: ${line}")
    endif()
    if(line MATCHES "\"tavro/([a-z_]+\\.hpp)\"" AND NOT EXISTS ${prefix}/include/tavro/${CMAKE_MATCH_1})
      fail("${header} includes ${CMAKE_MATCH_1}, which is not installed")
    endif()
  endforeach()
endforeach()

# find_package(tavro), in a build of its own.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${PACKAGE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("running the consumer" ${WORK_DIR}/build/consumer)
if(NOT run_output STREQUAL "tavro 0.5: ok\n")
  fail("the consumer printed '${run_output}'")
endif()

# pkg-config, with a plain compiler command.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --cflags --libs tavro-ptp)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
run("compiling with pkg-config's flags" ${CXX} ${cxx_flags} -std=c++20 ${PACKAGE_DIR}/consumer.cpp
    ${flags} -o ${WORK_DIR}/consumer_pc)
run("running the pkg-config consumer" ${WORK_DIR}/consumer_pc)
if(NOT run_output STREQUAL "tavro 0.5: ok\n")
  fail("the pkg-config consumer printed '${run_output}'")
endif()

file(REMOVE_RECURSE ${WORK_DIR})

# Installs the build into a temporary prefix and checks the tree:
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DUDEV_RULE_DEFAULT=ON|OFF -DLINUX=ON|OFF
#         -DUDEV_RULES_DIR=... -P install_check.cmake
cmake_minimum_required(VERSION 3.20)

function(fail message)
  message(FATAL_ERROR "install check: ${message}")
endfunction()

function(install_into prefix)
  file(REMOVE_RECURSE ${prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("cmake --install ${ARGN} failed: ${out}${err}")
  endif()
endfunction()

# An absolute rules directory lies outside any prefix and is not checked.
set(rules_rel "${UDEV_RULES_DIR}")
set(rule_name 60-tavro-panasonic-camera.rules)

# The default install: the three programs, runnable.
set(prefix ${WORK_DIR}/default)
install_into(${prefix})
foreach(program tavro_helper tavro-ptp tavro_selftest)
  if(NOT EXISTS ${prefix}/bin/${program})
    fail("bin/${program} was not installed")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/share/tavro/wireshark/tavro_ptp.lua)
  fail("share/tavro/wireshark/tavro_ptp.lua was not installed")
endif()
execute_process(COMMAND ${prefix}/bin/tavro-ptp --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^tavro-ptp [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  fail("the installed tavro-ptp --version printed '${out}' (status ${rc})")
endif()
execute_process(COMMAND ${prefix}/bin/tavro_helper --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^tavro_helper ")
  fail("the installed tavro_helper --version printed '${out}' (status ${rc})")
endif()
execute_process(COMMAND ${prefix}/bin/tavro-ptp list --simulated-camera --json
                RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\"usb_serial\": \"SIM0001\"")
  fail("the installed tavro-ptp does not run: '${out}' (status ${rc})")
endif()

if(LINUX AND NOT IS_ABSOLUTE "${UDEV_RULES_DIR}")
  set(rule ${prefix}/${rules_rel}/${rule_name})
  if(UDEV_RULE_DEFAULT AND NOT EXISTS ${rule})
    fail("TAVRO_INSTALL_UDEV_RULE is ON but ${rule} was not installed")
  endif()
  if(NOT UDEV_RULE_DEFAULT AND EXISTS ${rule})
    fail("TAVRO_INSTALL_UDEV_RULE is OFF but ${rule} was installed")
  endif()

  # The rule's component on its own, whatever the option says.
  set(prefix ${WORK_DIR}/udev)
  install_into(${prefix} --component udev)
  set(rule ${prefix}/${rules_rel}/${rule_name})
  if(NOT EXISTS ${rule})
    fail("--component udev did not install ${rule}")
  endif()
  if(EXISTS ${prefix}/bin/tavro_helper)
    fail("--component udev installed the programs too")
  endif()
  file(STRINGS ${rule} lines REGEX "^[^#]")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    fail("the rule file should hold one rule, not ${count}")
  endif()
  foreach(part [[SUBSYSTEM=="usb"]] [[ATTR{idVendor}=="04da"]] [[MODE="0660"]] [[GROUP="plugdev"]]
          [[TAG+="uaccess"]])
    string(FIND "${lines}" "${part}" at)
    if(at EQUAL -1)
      fail("the rule lacks ${part}: ${lines}")
    endif()
  endforeach()
  # uaccess is applied by 73-seat-late.rules: the rule must sort before it.
  if(NOT rule_name STRLESS "73")
    fail("${rule_name} sorts after 73-seat-late.rules")
  endif()
endif()

file(REMOVE_RECURSE ${WORK_DIR})

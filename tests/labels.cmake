# SPDX-License-Identifier: GPL-2.0-or-later
# Gives a test a label, and to the slow and the timing tests the locks that keep them apart
# (KARUSSELL_MACHINE_LOAD_SLOTS, tests/CMakeLists.txt). Read by ctest as it lists the tests that
# gtest found (karussell_label_tests), and by CMake for those that add_test made
# (karussell_label_test). The package build compiles on every core, so the package test holds
# every slot; an emulated PC runs on one core and holds one slot, in turn, so that the emulated
# PCs run beside each other. The slow tests start first, being the longest.
macro(karussell_give_label test label)
  string(MAKE_C_IDENTIFIER "karussell_labels_${test}" _karussell_labels)
  list(APPEND ${_karussell_labels} ${label})
  set_tests_properties("${test}" PROPERTIES LABELS "${${_karussell_labels}}")
  if("${label}" STREQUAL emulated_pc)
    if(NOT DEFINED KARUSSELL_NEXT_LOAD_SLOT)
      set(KARUSSELL_NEXT_LOAD_SLOT 0)
    endif()
    list(GET KARUSSELL_MACHINE_LOAD_SLOTS ${KARUSSELL_NEXT_LOAD_SLOT} _karussell_slot)
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "${_karussell_slot}" COST 1000)
    list(LENGTH KARUSSELL_MACHINE_LOAD_SLOTS _karussell_slots)
    math(EXPR KARUSSELL_NEXT_LOAD_SLOT "(${KARUSSELL_NEXT_LOAD_SLOT} + 1) % ${_karussell_slots}")
  elseif("${label}" STREQUAL package)
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "${KARUSSELL_MACHINE_LOAD_SLOTS}" COST 1000)
  elseif("${label}" STREQUAL timing)
    # More tests run at once than there are cores (scripts/test); a timing test counts as three of
    # them, so that on 2 cores (four at once) at most one other test runs beside it.
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "${KARUSSELL_MACHINE_LOAD_SLOTS}" PROCESSORS 3)
  endif()
endmacro()

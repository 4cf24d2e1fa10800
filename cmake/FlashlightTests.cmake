# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# flashlight_add_test(<folder>.<what>
#     SOURCES <file>... | EXECUTABLE <folder>.<what> | COMMAND <program> [<arg>...]
#     LABELS <label>...
#     [LINKS <target>...] [DEFINITIONS <definition>...] [DEPENDS <target>...]
#     [ARGS <arg>...] [ENVIRONMENT <name>=<value>...] [TIMEOUT <seconds>]
#     [GSTREAMER [PLUGINS <folder>]])
#
# Declares one test suite. SOURCES builds the Qt Test program
# tst_<folder>_<what> (moc run, Qt Test linked); EXECUTABLE runs the program
# of another suite, with other ARGS; COMMAND runs anything else.
#
# LABELS say what the suite needs, so that a build can pick what it can run:
#   quick   nothing of the machine: no root, no other user, no bus daemon of
#           the system, no minutes of waiting; each stands up its own private
#           dbus-daemon, so a package build runs them (ctest -L quick);
#   system  root, another user, programs and files of the machine, or the
#           machine to itself (the bench's ratios);
#   slow    minutes;
#   vm      a Debian image booted under QEMU with the project's packages.
#
# GSTREAMER keeps GStreamer to the suite: a registry of its own, no plug-ins
# of the system, and only those in the PLUGINS folder.
set(FLASHLIGHT_TEST_LABELS quick system slow vm)
find_program(FLASHLIGHT_SETSID setsid REQUIRED)

function(flashlight_add_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "GSTREAMER" "EXECUTABLE;TIMEOUT;PLUGINS"
        "SOURCES;COMMAND;LABELS;LINKS;DEFINITIONS;DEPENDS;ARGS;ENVIRONMENT")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "flashlight_add_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT name MATCHES "^[a-z]+\\.[a-z]+$")
        message(FATAL_ERROR "flashlight_add_test(${name}): name it <folder>.<what>, in lower case")
    endif()
    if(NOT arg_LABELS)
        message(FATAL_ERROR "flashlight_add_test(${name}): say what it needs with LABELS ${FLASHLIGHT_TEST_LABELS}")
    endif()
    foreach(label IN LISTS arg_LABELS)
        if(NOT label IN_LIST FLASHLIGHT_TEST_LABELS)
            message(FATAL_ERROR "flashlight_add_test(${name}): label ${label} is none of ${FLASHLIGHT_TEST_LABELS}")
        endif()
    endforeach()

    if(arg_SOURCES)
        string(REPLACE "." "_" binary "tst_${name}")
        add_executable(${binary} ${arg_SOURCES})
        set_target_properties(${binary} PROPERTIES AUTOMOC ON)
        target_compile_definitions(${binary} PRIVATE ${arg_DEFINITIONS})
        target_link_libraries(${binary} PRIVATE ${arg_LINKS} Qt::Core Qt::Test)
        if(arg_DEPENDS)
            add_dependencies(${binary} ${arg_DEPENDS})
        endif()
        set(command $<TARGET_FILE:${binary}>)
    elseif(arg_EXECUTABLE)
        string(REPLACE "." "_" binary "tst_${arg_EXECUTABLE}")
        set(command $<TARGET_FILE:${binary}>)
    elseif(arg_COMMAND)
        set(command ${arg_COMMAND})
    else()
        message(FATAL_ERROR "flashlight_add_test(${name}): give SOURCES, EXECUTABLE or COMMAND")
    endif()
    # ctest runs its suites in its own process group. In a session of its
    # own, a suite's signal to its group (kill(0, ...), as for a program that
    # has already ended) cannot stop, continue or kill another suite's.
    add_test(NAME ${name} COMMAND ${FLASHLIGHT_SETSID} --wait ${command} ${arg_ARGS})

    set(environment ${arg_ENVIRONMENT})
    if(arg_GSTREAMER)
        string(REPLACE "." "_" registry ${name})
        list(APPEND environment
            "GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/${registry}.registry"
            GST_PLUGIN_SYSTEM_PATH= GST_PLUGIN_SYSTEM_PATH_1_0=
            "GST_PLUGIN_PATH=${arg_PLUGINS}" "GST_PLUGIN_PATH_1_0=${arg_PLUGINS}")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
    if(environment)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
    endif()
    if(arg_TIMEOUT)
        # A cross build's programs run through an emulator, a few times
        # slower; the bounds are against hangs, not for speed.
        if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT arg_COMMAND)
            math(EXPR arg_TIMEOUT "${arg_TIMEOUT} * 4")
        endif()
        set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
    endif()
endfunction()

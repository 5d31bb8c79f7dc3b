# tavrel_module(NAME name [SOURCES ...] [PUBLIC deps...] [PRIVATE deps...])
# One static library per module, in one form: public headers in <module>/include/tavrel/<name>/
# (generated ones in the same form under the module's build folder), sources and private headers
# in <module>/src/, and the files of one platform in <module>/src/linux/ or <module>/src/win32/,
# listed by the module under if(WIN32). A module without sources is header-only (an INTERFACE
# library; PRIVATE deps do not apply).
function(tavrel_module)
    cmake_parse_arguments(M "" "NAME;DIR" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    set(_includes)
    foreach(_folder "${CMAKE_CURRENT_SOURCE_DIR}/include" "${CMAKE_CURRENT_BINARY_DIR}/include")
        if(EXISTS "${_folder}")
            list(APPEND _includes "${_folder}")
        endif()
    endforeach()
    if(NOT M_SOURCES)
        add_library(tavrel_${M_NAME} INTERFACE)
        add_library(tavrel::${M_NAME} ALIAS tavrel_${M_NAME})
        target_include_directories(tavrel_${M_NAME} INTERFACE ${_includes})
        if(NOT M_NAME STREQUAL "result")
            list(APPEND M_PUBLIC tavrel::result)
        endif()
        target_link_libraries(tavrel_${M_NAME} INTERFACE ${M_PUBLIC})
        return()
    endif()
    add_library(tavrel_${M_NAME} STATIC ${M_SOURCES})
    add_library(tavrel::${M_NAME} ALIAS tavrel_${M_NAME})
    target_include_directories(tavrel_${M_NAME} PUBLIC ${_includes} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    # Result<T> is the error vocabulary of every module.
    target_link_libraries(tavrel_${M_NAME} PUBLIC tavrel::result ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()

# tavrel_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable registered with CTest, one test entry per test case.
function(tavrel_test)
    # LOCKS names resources that the program's tests hold alone (ctest's RESOURCE_LOCK), such
    # as the one StatusNotifierWatcher name of the shared session bus.
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE tavrel::result ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    include(GoogleTest)
    # Each test program on the X display starts an Xvfb of its own (tests/support/private_display.h),
    # so its tests run beside all others.
    if("display" IN_LIST T_LABELS)
        target_link_libraries(${T_NAME} PRIVATE tavrel_test_display)
    endif()
    set(_locks)
    if(T_LOCKS)
        set(_locks RESOURCE_LOCK "${T_LOCKS}")
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120 ${_locks})
endfunction()

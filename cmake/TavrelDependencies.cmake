# Third-party libraries, as imported targets under the tavrel::dep:: prefix, so that module
# CMakeLists name what they use and never how it was found.
#
# Linux links the Debian packages. The Windows cross-build has no mingw builds of the compiled
# libraries, so it takes the header-only ones (Asio, nlohmann-json, spdlog with fmt) from a folder
# that links to just those headers: pointing the cross-compiler at /usr/include itself would mix
# glibc headers into the Windows build.

if(WIN32)
    set(_tavrel_ho "${CMAKE_BINARY_DIR}/header-only")
    file(MAKE_DIRECTORY "${_tavrel_ho}")
    foreach(_entry asio asio.hpp nlohmann spdlog fmt)
        if(NOT EXISTS "${_tavrel_ho}/${_entry}")
            file(CREATE_LINK "/usr/include/${_entry}" "${_tavrel_ho}/${_entry}" SYMBOLIC)
        endif()
    endforeach()

    add_library(tavrel_dep_headers INTERFACE)
    target_include_directories(tavrel_dep_headers SYSTEM INTERFACE "${_tavrel_ho}")
    add_library(tavrel::dep::json ALIAS tavrel_dep_headers)

    add_library(tavrel_dep_fmt INTERFACE)
    target_link_libraries(tavrel_dep_fmt INTERFACE tavrel_dep_headers)
    target_compile_definitions(tavrel_dep_fmt INTERFACE FMT_HEADER_ONLY)
    add_library(tavrel::dep::fmt ALIAS tavrel_dep_fmt)

    add_library(tavrel_dep_spdlog INTERFACE)
    target_link_libraries(tavrel_dep_spdlog INTERFACE tavrel_dep_fmt)
    target_compile_definitions(tavrel_dep_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL_HO)
    add_library(tavrel::dep::spdlog ALIAS tavrel_dep_spdlog)

    add_library(tavrel_dep_asio_win INTERFACE)
    target_link_libraries(tavrel_dep_asio_win INTERFACE tavrel_dep_headers ws2_32 mswsock)
    add_library(tavrel::dep::asio ALIAS tavrel_dep_asio_win)
    return()
endif()

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

add_library(tavrel_dep_asio INTERFACE)
target_compile_definitions(tavrel_dep_asio INTERFACE ASIO_NO_DEPRECATED)
target_link_libraries(tavrel_dep_asio INTERFACE Threads::Threads)
add_library(tavrel::dep::asio ALIAS tavrel_dep_asio)

add_library(tavrel::dep::json ALIAS nlohmann_json::nlohmann_json)
add_library(tavrel::dep::fmt ALIAS fmt::fmt)
add_library(tavrel::dep::spdlog ALIAS spdlog::spdlog)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
add_library(tavrel::dep::gtk ALIAS PkgConfig::GTK3)
add_library(tavrel::dep::ayatana ALIAS PkgConfig::AYATANA)
add_library(tavrel::dep::webkit ALIAS PkgConfig::WEBKIT)
add_library(tavrel::dep::brotlidec ALIAS PkgConfig::BROTLIDEC)

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# IDNA for the URL adapter: curl's own conversion works only in a UTF-8 locale.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
add_library(tavrel::dep::curl ALIAS PkgConfig::CURL)
add_library(tavrel::dep::idn2 ALIAS PkgConfig::IDN2)
add_library(tavrel::dep::libsecret ALIAS PkgConfig::LIBSECRET)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(tavrel::dep::sodium ALIAS PkgConfig::SODIUM)
add_library(tavrel::dep::crypto ALIAS OpenSSL::Crypto)

# libcups2-dev ships no pkg-config file; CMake's own module finds it.
find_package(Cups 2.3 REQUIRED)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-pdf cairo-png)
add_library(tavrel::dep::cups ALIAS Cups::Cups)
add_library(tavrel::dep::cairo ALIAS PkgConfig::CAIRO)

find_program(TAVREL_BROTLI brotli REQUIRED)

# Debian's cpp-httplib is a compiled library whose users must share its build flags. The test
# peers (tools/) serve with it, and the local demo builds them without the tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(tavrel::dep::httplib ALIAS PkgConfig::HTTPLIB)

if(TAVREL_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()

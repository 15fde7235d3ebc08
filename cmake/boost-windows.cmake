# Boost for the Windows build: provides the targets Boost::headers and
# Boost::thread.
#
# Headers come from the host's libboost1.81-dev, through a directory in the
# build tree that holds only a link to /usr/include/boost, so the cross
# compiler never sees the host's C library headers in /usr/include.
# Boost.Thread is compiled here as a static library from the sources in
# Debian's boost1.81 source package, which scripts/install-windows-deps.sh
# downloads; its few Windows sources are extracted into the build tree,
# with Asio's own test of its Windows stream handle and the headers that
# test includes (BOOST_WINDOWS_ASIO_TEST_DIR, the archive's
# libs/asio/test). Boost.System and Boost.Chrono are used header-only.

get_filename_component(_bw_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(BOOST_WINDOWS_SOURCE_DIR "${_bw_root}/build/_deps/boost1.81" CACHE PATH
    "Directory holding Debian's boost1.81 source package (orig tarball)")
set(BOOST_WINDOWS_HEADERS /usr/include/boost CACHE PATH
    "Boost headers of the host's libboost1.81-dev")

if(NOT EXISTS "${BOOST_WINDOWS_HEADERS}/version.hpp")
    message(FATAL_ERROR "Boost headers not found in ${BOOST_WINDOWS_HEADERS}: "
        "run scripts/install-deps.sh (it installs libboost1.81-dev).")
endif()
file(STRINGS "${BOOST_WINDOWS_HEADERS}/version.hpp" _bw_version
     REGEX "^#define BOOST_LIB_VERSION ")
string(REGEX REPLACE ".*\"([0-9]+)_([0-9]+).*" "\\1.\\2" _bw_version "${_bw_version}")

file(GLOB _bw_found "${BOOST_WINDOWS_SOURCE_DIR}/boost${_bw_version}_*.orig.tar.*")
set(_bw_tarball "")
if(_bw_found)
    list(SORT _bw_found)
    list(POP_BACK _bw_found _bw_tarball)
endif()
if(NOT _bw_tarball)
    message(FATAL_ERROR "The Boost ${_bw_version} source archive "
        "(boost${_bw_version}_*.orig.tar.*) is missing from ${BOOST_WINDOWS_SOURCE_DIR}: "
        "run scripts/install-windows-deps.sh (as root or through sudo) to fetch it.")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_bw_tarball}")

# Include directory with only boost -> /usr/include/boost in it.
set(_bw_include "${CMAKE_BINARY_DIR}/_deps/boost-include")
if(NOT EXISTS "${_bw_include}/boost/version.hpp")
    file(MAKE_DIRECTORY "${_bw_include}")
    file(CREATE_LINK "${BOOST_WINDOWS_HEADERS}" "${_bw_include}/boost" SYMBOLIC)
endif()

# The sources that boost/libs/thread/build/Jamfile.v2 lists for win32.
set(_bw_members
    libs/thread/src/win32/thread.cpp
    libs/thread/src/win32/thread_primitives.cpp
    libs/thread/src/win32/tss_dll.cpp
    libs/thread/src/win32/tss_pe.cpp
    libs/thread/src/future.cpp)
# Asio's test of windows::stream_handle, with what it includes beside it.
set(_bw_asio_test_members
    libs/asio/test/windows/stream_handle.cpp
    libs/asio/test/unit_test.hpp
    libs/asio/test/archetypes/async_result.hpp)
set(_bw_src "${CMAKE_BINARY_DIR}/_deps/boost-thread-src")
set(_bw_stamp "${_bw_src}/extracted-from")
# The stamp names the archive and the members taken from it, so that a tree
# extracted before a member was added extracts again.
set(_bw_extracted "${_bw_tarball}\n${_bw_members};${_bw_asio_test_members}")
set(_bw_stamped "")
if(EXISTS "${_bw_stamp}")
    file(READ "${_bw_stamp}" _bw_stamped)
endif()
if(NOT _bw_stamped STREQUAL _bw_extracted OR "${_bw_tarball}" IS_NEWER_THAN "${_bw_stamp}")
    message(STATUS "Extracting Boost.Thread sources and Asio's stream handle test from ${_bw_tarball}")
    file(REMOVE_RECURSE "${_bw_src}")
    set(_bw_patterns ${_bw_members} ${_bw_asio_test_members})
    list(TRANSFORM _bw_patterns PREPEND "*/")
    file(ARCHIVE_EXTRACT INPUT "${_bw_tarball}" DESTINATION "${_bw_src}"
         PATTERNS ${_bw_patterns})
    file(WRITE "${_bw_stamp}" "${_bw_extracted}")
endif()

# The archive's top directory is named by the packager: find it.
set(_bw_sources "")
foreach(_bw_member IN LISTS _bw_members _bw_asio_test_members)
    file(GLOB _bw_file "${_bw_src}/*/${_bw_member}")
    if(NOT _bw_file)
        message(FATAL_ERROR "${_bw_member} is not in ${_bw_tarball}; "
            "delete ${_bw_src} and run scripts/install-windows-deps.sh again.")
    endif()
    if(_bw_member IN_LIST _bw_members)
        list(APPEND _bw_sources ${_bw_file})
    endif()
endforeach()
file(GLOB BOOST_WINDOWS_ASIO_TEST_DIR "${_bw_src}/*/libs/asio/test")

# The headers, for the Windows version the programs are built for (Windows 7,
# as the toolchain's CMAKE_SYSTEM_VERSION says; Boost.Asio needs it named).
add_library(boost_headers INTERFACE)
add_library(Boost::headers ALIAS boost_headers)
target_include_directories(boost_headers SYSTEM INTERFACE "${_bw_include}")
target_compile_definitions(boost_headers INTERFACE _WIN32_WINNT=0x0601)

add_library(boost_thread STATIC ${_bw_sources})
add_library(Boost::thread ALIAS boost_thread)
target_link_libraries(boost_thread PUBLIC Boost::headers)
target_compile_definitions(boost_thread
    PUBLIC
        BOOST_THREAD_WIN32
        BOOST_CHRONO_HEADER_ONLY
    PRIVATE
        BOOST_THREAD_BUILD_LIB
        WIN32_LEAN_AND_MEAN
        BOOST_USE_WINDOWS_H
    INTERFACE
        BOOST_THREAD_USE_LIB)

# Boost for the Windows build: provides the targets Boost::headers and
# Boost::thread.
#
# Headers come from the host's libboost1.81-dev, through a directory in the
# build tree that holds only a link to /usr/include/boost, so the cross
# compiler never sees the host's C library headers in /usr/include.
# Boost.Thread is compiled here as a static library from the sources in
# Debian's boost1.81 source package, which scripts/install-windows-deps.sh
# downloads; its few Windows sources are extracted into the build tree by
# boost-sources.cmake.
# Boost.System and Boost.Chrono are used header-only.

include(${CMAKE_CURRENT_LIST_DIR}/boost-sources.cmake)

# Include directory with only boost -> /usr/include/boost in it.
set(_bw_include "${CMAKE_BINARY_DIR}/_deps/boost-include")
if(NOT EXISTS "${_bw_include}/boost/version.hpp")
    file(MAKE_DIRECTORY "${_bw_include}")
    file(CREATE_LINK "${BOOST_HEADERS_DIR}" "${_bw_include}/boost" SYMBOLIC)
endif()

# The sources that boost/libs/thread/build/Jamfile.v2 lists for win32.
boost_source_files(_bw_sources boost-thread-src
    libs/thread/src/win32/thread.cpp
    libs/thread/src/win32/thread_primitives.cpp
    libs/thread/src/win32/tss_dll.cpp
    libs/thread/src/win32/tss_pe.cpp
    libs/thread/src/future.cpp)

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

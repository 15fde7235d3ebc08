# Files from Debian's boost1.81 source package, which scripts/install-deps.sh
# downloads into build/_deps/boost1.81 (the Windows builds and the tests
# need it; the Linux program does not):
#
# boost_source_files(VAR DIR MEMBER...) unpacks the MEMBERs (paths below the
# archive's top directory) into the build tree's _deps/DIR at configure time
# and sets VAR to their paths there, in order; without the archive,
# configuring fails.
#
# boost_source_files_when_built(VAR DIR WHAT MEMBER...) sets VAR to the
# paths that the MEMBERs will have below _deps/DIR, unpacked when a target
# that uses them is built; without the archive, that build fails, saying
# that WHAT needs it.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

get_filename_component(_bs_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(BOOST_SOURCE_PACKAGE_DIR "${_bs_root}/build/_deps/boost1.81" CACHE PATH
    "Directory holding Debian's boost1.81 source package (orig tarball)")
set(BOOST_HEADERS_DIR /usr/include/boost CACHE PATH
    "Boost headers of the host's libboost1.81-dev")

if(NOT EXISTS "${BOOST_HEADERS_DIR}/version.hpp")
    message(FATAL_ERROR "Boost headers not found in ${BOOST_HEADERS_DIR}: "
        "run scripts/install-deps.sh (it installs libboost1.81-dev).")
endif()
# Debian's source package is boost1.81 for Boost 1.81.
file(STRINGS "${BOOST_HEADERS_DIR}/version.hpp" _bs_version
     REGEX "^#define BOOST_LIB_VERSION ")
string(REGEX REPLACE ".*\"([0-9]+)_([0-9]+).*" "\\1.\\2" BOOST_SOURCE_VERSION "${_bs_version}")

# What to do about a missing archive, which WHAT needs.
function(_boost_archive_missing var what)
    string(CONCAT text "The Boost ${BOOST_SOURCE_VERSION} source archive (boost${BOOST_SOURCE_VERSION}_*.orig.tar.*) "
        "is missing from ${BOOST_SOURCE_PACKAGE_DIR}, and ${what} builds from it: run scripts/install-deps.sh "
        "(as root or through sudo), which fetches it, or scripts/test.sh, which runs that first.")
    set(${var} "${text}" PARENT_SCOPE)
endfunction()

function(boost_source_files var dir)
    unpack_debian_source(top boost${BOOST_SOURCE_VERSION} "${BOOST_SOURCE_PACKAGE_DIR}" INTO ${dir}
                         MEMBERS ${ARGN})
    if(NOT top)
        _boost_archive_missing(text "the Windows build's Boost.Thread")
        message(FATAL_ERROR "${text}")
    endif()
    set(files ${ARGN})
    list(TRANSFORM files PREPEND "${top}/")
    set(${var} ${files} PARENT_SCOPE)
endfunction()

function(boost_source_files_when_built var dir what)
    _boost_archive_missing(text "${what}")
    debian_source_files_when_built(files boost${BOOST_SOURCE_VERSION} "${BOOST_SOURCE_PACKAGE_DIR}" INTO ${dir}
                                   MISSING "${text}" MEMBERS ${ARGN})
    set(${var} ${files} PARENT_SCOPE)
endfunction()

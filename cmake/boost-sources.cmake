# Files from Debian's boost1.81 source package, which
# scripts/install-windows-deps.sh downloads into build/_deps/boost1.81:
# boost_source_files(VAR DIR MEMBER...) extracts the MEMBERs (paths below
# the archive's top directory) into the build tree's _deps/DIR, once for
# each archive, and sets VAR to their paths there, in order.

get_filename_component(_bs_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(BOOST_SOURCE_PACKAGE_DIR "${_bs_root}/build/_deps/boost1.81" CACHE PATH
    "Directory holding Debian's boost1.81 source package (orig tarball)")
set(BOOST_HEADERS_DIR /usr/include/boost CACHE PATH
    "Boost headers of the host's libboost1.81-dev")

if(NOT EXISTS "${BOOST_HEADERS_DIR}/version.hpp")
    message(FATAL_ERROR "Boost headers not found in ${BOOST_HEADERS_DIR}: "
        "run scripts/install-deps.sh (it installs libboost1.81-dev).")
endif()
file(STRINGS "${BOOST_HEADERS_DIR}/version.hpp" _bs_version
     REGEX "^#define BOOST_LIB_VERSION ")
string(REGEX REPLACE ".*\"([0-9]+)_([0-9]+).*" "\\1.\\2" _bs_version "${_bs_version}")

file(GLOB _bs_found "${BOOST_SOURCE_PACKAGE_DIR}/boost${_bs_version}_*.orig.tar.*")
set(BOOST_SOURCE_TARBALL "")
if(_bs_found)
    list(SORT _bs_found)
    list(POP_BACK _bs_found BOOST_SOURCE_TARBALL)
endif()
if(NOT BOOST_SOURCE_TARBALL)
    message(FATAL_ERROR "The Boost ${_bs_version} source archive "
        "(boost${_bs_version}_*.orig.tar.*) is missing from ${BOOST_SOURCE_PACKAGE_DIR}: "
        "run scripts/install-windows-deps.sh (as root or through sudo) to fetch it.")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BOOST_SOURCE_TARBALL}")

function(boost_source_files var dir)
    set(members ${ARGN})
    set(src "${CMAKE_BINARY_DIR}/_deps/${dir}")
    set(stamp "${src}/extracted-from")
    set(stamped "")
    if(EXISTS "${stamp}")
        file(READ "${stamp}" stamped)
    endif()
    if(NOT stamped STREQUAL BOOST_SOURCE_TARBALL OR "${BOOST_SOURCE_TARBALL}" IS_NEWER_THAN "${stamp}")
        message(STATUS "Extracting ${dir} from ${BOOST_SOURCE_TARBALL}")
        file(REMOVE_RECURSE "${src}")
        set(patterns ${members})
        list(TRANSFORM patterns PREPEND "*/")
        file(ARCHIVE_EXTRACT INPUT "${BOOST_SOURCE_TARBALL}" DESTINATION "${src}"
             PATTERNS ${patterns})
        file(WRITE "${stamp}" "${BOOST_SOURCE_TARBALL}")
    endif()

    # The archive's top directory is named by the packager: find it.
    set(files "")
    foreach(member IN LISTS members)
        file(GLOB file "${src}/*/${member}")
        if(NOT file)
            message(FATAL_ERROR "${member} is not in ${BOOST_SOURCE_TARBALL}; "
                "delete ${src} and run scripts/install-windows-deps.sh again.")
        endif()
        list(APPEND files ${file})
    endforeach()
    set(${var} ${files} PARENT_SCOPE)
endfunction()

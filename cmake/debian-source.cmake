# unpack_debian_source(VAR NAME SOURCE_DIR [INTO DIR] [MEMBERS path...])
#
# Unpacks the upstream tarball of Debian's source package NAME
# (NAME_*.orig.tar.*, the newest if there are several) from SOURCE_DIR into
# the build tree's _deps/DIR (NAME-src unless INTO names another), again
# only when the tarball or MEMBERS change, and sets VAR to the tree's top
# directory, whose name the packager chose. With MEMBERS only those paths
# below the top are unpacked, and each must be there. VAR is "" when
# SOURCE_DIR holds no such tarball.
include_guard(GLOBAL)

function(unpack_debian_source var name source_dir)
    cmake_parse_arguments(PARSE_ARGV 3 unpack "" "INTO" "MEMBERS")
    set(${var} "" PARENT_SCOPE)
    file(GLOB tarballs "${source_dir}/${name}_*.orig.tar.*")
    if(NOT tarballs)
        return()
    endif()
    list(SORT tarballs)
    list(POP_BACK tarballs tarball)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tarball}")

    if(NOT unpack_INTO)
        set(unpack_INTO ${name}-src)
    endif()
    set(tree "${CMAKE_BINARY_DIR}/_deps/${unpack_INTO}")
    set(stamp "${tree}/extracted-from")
    set(wanted "${tarball} ${unpack_MEMBERS}")
    set(stamped "")
    if(EXISTS "${stamp}")
        file(READ "${stamp}" stamped)
    endif()
    if(NOT stamped STREQUAL wanted OR "${tarball}" IS_NEWER_THAN "${stamp}")
        message(STATUS "Unpacking ${tarball}")
        file(REMOVE_RECURSE "${tree}")
        set(patterns "")
        if(unpack_MEMBERS)
            set(patterns ${unpack_MEMBERS})
            list(TRANSFORM patterns PREPEND "*/")
            set(patterns PATTERNS ${patterns})
        endif()
        file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${tree}" ${patterns})
        file(WRITE "${stamp}" "${wanted}")
    endif()

    file(GLOB entries LIST_DIRECTORIES true "${tree}/*")
    set(top "")
    foreach(entry IN LISTS entries)
        if(IS_DIRECTORY "${entry}")
            set(top "${entry}")
        endif()
    endforeach()
    foreach(member IN LISTS unpack_MEMBERS)
        if(NOT EXISTS "${top}/${member}")
            message(FATAL_ERROR "${member} is not in ${tarball}; delete ${tree} and fetch the package again "
                "(scripts/install-windows-deps.sh).")
        endif()
    endforeach()
    set(${var} "${top}" PARENT_SCOPE)
endfunction()

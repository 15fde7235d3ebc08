# Files from the upstream tarball of a Debian source package
# (NAME_*.orig.tar.*, the newest if there are several), unpacked into the
# build tree, at configure time or when a target is built.
#
# unpack_debian_source(VAR NAME SOURCE_DIR [INTO DIR] [MEMBERS path...])
#
#   At configure time: unpacks the tarball from SOURCE_DIR into the build
#   tree's _deps/DIR (NAME-src unless INTO names another), again only when
#   the tarball or MEMBERS change, and sets VAR to the tree's top directory,
#   whose name the packager chose. With MEMBERS only those paths below the
#   top are unpacked, and each must be there. VAR is "" when SOURCE_DIR
#   holds no such tarball.
#
# debian_source_files_when_built(VAR NAME SOURCE_DIR INTO DIR MISSING TEXT MEMBERS path...)
#
#   When a target that uses them is built: sets VAR to the MEMBERS' paths
#   below the build tree's _deps/DIR (the packager's top directory left
#   out), which a custom command unpacks then. Configuring needs no
#   tarball; a build without one fails with TEXT.
#
# As a script, the custom command's step:
#   cmake -DNAME=... -DSOURCE_DIR=... -DDESTINATION=... -DMEMBERS=a|b
#         -DMISSING=... -P debian-source.cmake
include_guard(GLOBAL)

# The newest NAME_*.orig.tar.* in SOURCE_DIR, or "".
function(debian_source_tarball var name source_dir)
    file(GLOB tarballs "${source_dir}/${name}_*.orig.tar.*")
    list(SORT tarballs)
    set(tarball "")
    if(tarballs)
        list(POP_BACK tarballs tarball)
    endif()
    set(${var} "${tarball}" PARENT_SCOPE)
endfunction()

# The directory in TREE, where a tarball unpacked its top directory.
function(_top_directory var tree)
    file(GLOB entries LIST_DIRECTORIES true "${tree}/*")
    set(top "")
    foreach(entry IN LISTS entries)
        if(IS_DIRECTORY "${entry}")
            set(top "${entry}")
        endif()
    endforeach()
    set(${var} "${top}" PARENT_SCOPE)
endfunction()

# Unpacks MEMBERS (all of the tarball if none) of TARBALL into TREE and sets
# VAR to the tree's top directory; fails unless each member is there.
function(_unpack_members var tarball tree)
    file(REMOVE_RECURSE "${tree}")
    set(patterns "")
    if(ARGN)
        set(patterns ${ARGN})
        list(TRANSFORM patterns PREPEND "*/")
        set(patterns PATTERNS ${patterns})
    endif()
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${tree}" ${patterns})
    _top_directory(top "${tree}")
    foreach(member IN LISTS ARGN)
        if(NOT EXISTS "${top}/${member}")
            message(FATAL_ERROR "${member} is not in ${tarball}: delete that file and fetch the package "
                "again (scripts/install-deps.sh).")
        endif()
    endforeach()
    set(${var} "${top}" PARENT_SCOPE)
endfunction()

function(unpack_debian_source var name source_dir)
    cmake_parse_arguments(PARSE_ARGV 3 unpack "" "INTO" "MEMBERS")
    set(${var} "" PARENT_SCOPE)
    debian_source_tarball(tarball ${name} "${source_dir}")
    if(NOT tarball)
        return()
    endif()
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
        _unpack_members(top "${tarball}" "${tree}" ${unpack_MEMBERS})
        file(WRITE "${stamp}" "${wanted}")
    else()
        _top_directory(top "${tree}")
    endif()
    set(${var} "${top}" PARENT_SCOPE)
endfunction()

function(debian_source_files_when_built var name source_dir)
    cmake_parse_arguments(PARSE_ARGV 3 unpack "" "INTO;MISSING" "MEMBERS")
    set(tree "${CMAKE_BINARY_DIR}/_deps/${unpack_INTO}")
    set(files ${unpack_MEMBERS})
    list(TRANSFORM files PREPEND "${tree}/")
    # Unpacked again when the tarball changes, once there is one; a tree
    # configured before it was fetched is configured again by the next
    # cmake --preset.
    debian_source_tarball(tarball ${name} "${source_dir}")
    list(JOIN unpack_MEMBERS "|" members)
    add_custom_command(
        OUTPUT ${files}
        COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DSOURCE_DIR=${source_dir} -DDESTINATION=${tree}
                "-DMEMBERS=${members}" "-DMISSING=${unpack_MISSING}" -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        DEPENDS ${tarball} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        COMMENT "Unpacking ${unpack_INTO} from Debian's ${name} source package"
        VERBATIM)
    set(${var} ${files} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    string(REPLACE "|" ";" MEMBERS "${MEMBERS}")
    debian_source_tarball(tarball ${NAME} "${SOURCE_DIR}")
    if(NOT tarball)
        message(FATAL_ERROR "${MISSING}")
    endif()
    message(STATUS "Unpacking ${tarball}")
    _unpack_members(top "${tarball}" "${DESTINATION}.unpacking" ${MEMBERS})
    foreach(member IN LISTS MEMBERS)
        get_filename_component(dir "${DESTINATION}/${member}" DIRECTORY)
        file(MAKE_DIRECTORY "${dir}")
        file(RENAME "${top}/${member}" "${DESTINATION}/${member}")
        # Newer than the tarball, for the build's dependency check: the
        # file keeps the time it has in the archive.
        file(TOUCH "${DESTINATION}/${member}")
    endforeach()
    file(REMOVE_RECURSE "${DESTINATION}.unpacking")
endif()

# The test example.installed_package: installs BUILD_TREE into a prefix in
# WORK, configures EXAMPLE as a project of its own that finds winpipe there
# (and nowhere else), builds it with the generator GENERATOR and the
# compiler CXX, and runs it. Each step has a time-out; a failing step is
# named, with the end of its output. WORK is made anew for each run and
# left for a look when a step fails.
set(prefix ${WORK}/prefix)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(step what timeout)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output
                    TIMEOUT ${timeout})
    if(NOT status EQUAL 0)
        string(LENGTH "${output}" length)
        if(length GREATER 4000)
            math(EXPR from "${length} - 4000")
            string(SUBSTRING "${output}" ${from} -1 output)
        endif()
        message(FATAL_ERROR "${what} failed (${status}; its files are in ${WORK}):\n${output}")
    endif()
    message(STATUS "${what}: done")
    set(output "${output}" PARENT_SCOPE)
endfunction()

step("installing ${BUILD_TREE} into ${prefix}" 120 ${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${prefix})
step("configuring ${EXAMPLE} against the installed winpipe" 120
     ${CMAKE_COMMAND} -S ${EXAMPLE} -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
     -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
# The package it found is the installed one.
file(STRINGS ${build}/CMakeCache.txt found REGEX "^winpipe_DIR:")
string(FIND "${found}" "winpipe_DIR:PATH=${prefix}/" at)
if(NOT at EQUAL 0)
    message(FATAL_ERROR "the example found winpipe elsewhere than in ${prefix}: ${found}")
endif()
step("building the example" 240 ${CMAKE_COMMAND} --build ${build})
step("running the example" 60 ${build}/pipe_echo)
message("${output}")
file(REMOVE_RECURSE ${WORK})

# cmake -DREADELF=... -DFILE=... -P check-static.cmake
#
# Fails, removing FILE so that the next build links it again, unless FILE is
# an ELF executable linked statically as the program is: of type EXEC (not a
# position-independent one, whose start relocates itself), with no program
# interpreter and no dynamic section, so that it loads no shared library.
if(NOT READELF)
    message(FATAL_ERROR "${FILE}: no readelf found to check that it is linked statically; install binutils")
endif()
execute_process(COMMAND "${READELF}" --file-header --program-headers --wide "${FILE}"
                OUTPUT_VARIABLE headers ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${FILE}: ${READELF} could not read it (status ${status}): ${error}")
endif()
set(wrong "")
if(NOT headers MATCHES "Type:[ ]+EXEC ")
    string(REGEX MATCH "Type:[ ]+([^\n]*)" type "${headers}")
    list(APPEND wrong "its type is ${CMAKE_MATCH_1}, not EXEC")
endif()
if(headers MATCHES "\n[ ]+INTERP ")
    list(APPEND wrong "it names a program interpreter")
endif()
if(headers MATCHES "\n[ ]+DYNAMIC ")
    list(APPEND wrong "it has a dynamic section")
endif()
if(wrong)
    file(REMOVE "${FILE}")
    list(JOIN wrong "; " wrong)
    message(FATAL_ERROR "${FILE} is not linked statically: ${wrong}. Link it with pipeserv_link_statically "
        "and only static libraries (a .a of every library it uses); the file has been removed.")
endif()

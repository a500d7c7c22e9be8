# cmake -DFILES="a;b" -P check_runpath.cmake
# Fails when a file's search path holds an empty entry, which the loader
# reads as the current folder.
foreach(file IN LISTS FILES)
    execute_process(COMMAND readelf -d "${file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot read ${file}")
    endif()
    if(dynamic MATCHES "Library (runpath|rpath): \\[([^]]*)\\]")
        set(path "${CMAKE_MATCH_2}")
        if(path STREQUAL "" OR path MATCHES "^:|::|:$")
            message(FATAL_ERROR "${file}: search path \"${path}\" has an empty entry (the current folder)")
        endif()
        message(STATUS "${file}: ${path}")
    endif()
endforeach()

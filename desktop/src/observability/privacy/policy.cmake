# The telemetry allow-list policy built into the program: the fixed lists of
# policy_lists.json, plus `sources` and `functions` gathered from this
# program's own sources at build time (never committed).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUILLORY_POLICY_DIR ${CMAKE_CURRENT_SOURCE_DIR}/observability/privacy)
set(QUILLORY_POLICY_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated/observability/privacy)
set(QUILLORY_POLICY_ROOTS ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/web/src)
file(GLOB_RECURSE QUILLORY_POLICY_INPUTS CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${PROJECT_SOURCE_DIR}/web/src/*.ts ${PROJECT_SOURCE_DIR}/web/src/*.tsx)

add_custom_command(
    OUTPUT ${QUILLORY_POLICY_OUT}/policy_document.cpp ${QUILLORY_POLICY_OUT}/telemetry-policy.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLORY_POLICY_OUT}
    COMMAND Python3::Interpreter ${QUILLORY_POLICY_DIR}/generate_policy.py
        ${QUILLORY_POLICY_DIR}/policy_lists.json
        ${QUILLORY_POLICY_OUT}/telemetry-policy.json
        ${QUILLORY_POLICY_OUT}/policy_document.cpp
        ${QUILLORY_POLICY_ROOTS}
    DEPENDS ${QUILLORY_POLICY_DIR}/generate_policy.py ${QUILLORY_POLICY_DIR}/policy_lists.json
        ${QUILLORY_POLICY_INPUTS}
    COMMENT "Generating the telemetry allow-list policy"
    VERBATIM)

target_sources(quillory_app_static PRIVATE ${QUILLORY_POLICY_OUT}/policy_document.cpp)
target_link_libraries(quillory_app_static PUBLIC quillory_platform_crash_http quillory_platform_json quillory_platform_log)

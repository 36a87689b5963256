# The core library is a set of small static libraries, one per module, so that a program links
# only the modules it uses (the native host needs paths, protocol and origin checks, nothing
# else). quillnest_core gathers them all.

add_library(quillnest_core INTERFACE)

# quillnest_module(<name> SOURCES <files...> DEPS <targets...>)
function(quillnest_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/core)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_link_libraries(quillnest_core INTERFACE ${name})
endfunction()

# quillnest_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Tests are labelled "unit" unless told otherwise; the sanitizer build runs the unit tests.
function(quillnest_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        QUILLNEST_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
        QUILLNEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# quillnest_bench(<name> SOURCES <files...> LIBS <targets...>)
function(quillnest_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# quillnest_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# The seed corpus in fuzz/corpus/<name>/ is replayed as a test, so the targets keep building
# and the seeds keep passing.
function(quillnest_fuzzer name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    add_test(NAME ${name}_seeds COMMAND ${name} -runs=0 ${corpus})
endfunction()

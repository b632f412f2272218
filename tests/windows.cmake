# The Windows build's tests: the unit tests under Wine, and the helpers the
# native build's end-to-end tests run there.
addUnitTests()
# The system's own command-line split, to compare ours with.
target_sources(unitTests PRIVATE win32/commandLine_wine_test.cpp win32/platform_wine_test.cpp)
target_link_libraries(unitTests PRIVATE shell32)
target_link_options(unitTests PRIVATE -static)
# Each case on its own under Wine, through the toolchain's emulator; listing
# them starts Wine, which may first have to make its prefix. They run side
# by side: none of them ends the wineserver or touches the report folder.
gtest_discover_tests(unitTests TEST_PREFIX "wine." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                     TEST_LIST wineUnitCases)
# Labelled unit and wine (see tests/native.cmake) by caseProperties.cmake.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/caseProperties.cmake)
# Holds a file open without delete sharing, as a report reader on Windows does.
add_executable(holdFile e2e/holdFile.cpp)
target_link_libraries(holdFile PRIVATE marvolanWarnings)
target_link_options(holdFile PRIVATE -static -municode)
# The C example against marvolan.dll, beside it so that Windows finds the library.
add_executable(readExample ${PROJECT_SOURCE_DIR}/examples/read.c)
target_link_libraries(readExample PRIVATE marvolanShared)
target_link_options(readExample PRIVATE -static)
set_target_properties(readExample PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Starts marvolan.exe with raw command lines, as Windows callers do.
add_executable(rawLines e2e/rawLines.cpp)
target_link_libraries(rawLines PRIVATE shell32 marvolanWarnings)
target_link_options(rawLines PRIVATE -static -municode)
# Everything the DLL reads of each image, for the georeferencing test to hold against the Linux library's.
add_executable(geodump geo/geodump.c)
target_link_libraries(geodump PRIVATE marvolanShared)
target_link_options(geodump PRIVATE -static)
set_target_properties(geodump PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

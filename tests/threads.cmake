# The ThreadSanitizer build: only the library's tests, the ones with threads.
add_executable(libraryTests library_test.cpp)
target_include_directories(libraryTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(libraryTests PRIVATE marvolanDriver marvolanWarnings ${gtestMain})
gtest_discover_tests(libraryTests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

# Read by ctest once it has listed the GoogleTest cases in their groups
# (tests/native.cmake, tests/windows.cmake): the properties that are lists,
# labels and locks, which gtest_discover_tests's PROPERTIES cannot pass on.
# The Windows build's unit tests run under Wine. Every end-to-end case takes
# the usual report's lock, and those under Wine take Wine's too.
if(wineUnitCases)
  set_tests_properties(${wineUnitCases} PROPERTIES LABELS "unit;wine")
endif()
if(e2eWineCases)
  set_tests_properties(${e2eWineCases} PROPERTIES LABELS "e2e;wine" RESOURCE_LOCK "report;wine" TIMEOUT 900)
endif()
if(e2ePythonCases)
  set_tests_properties(${e2ePythonCases} PROPERTIES LABELS "e2e;python" RESOURCE_LOCK report TIMEOUT 900)
endif()
if(e2eOtherCases)
  set_tests_properties(${e2eOtherCases} PROPERTIES LABELS e2e RESOURCE_LOCK report TIMEOUT 900)
endif()

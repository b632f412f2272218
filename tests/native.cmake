# The native build's tests: the unit tests, the end-to-end tests of both
# binaries, the release and the install recipes.
#
# Every test carries labels, for ctest -L and -LE to choose by: unit, e2e
# (real binaries, as a caller runs them), python (the package), wine (runs
# the Windows build under Wine), slow (minutes; the fast loop leaves them
# out). A test that needs what the build does not (a program, a Python
# module) runs through tests/support/needs, which skips it, saying why, where
# that is missing.
set(needs ${PROJECT_SOURCE_DIR}/tests/support/needs)
addUnitTests()
# Seams only the POSIX side has: the C library's linkat, renameat, renameat2 and unlinkat can be stood in for.
target_sources(unitTests PRIVATE posix/handoff_posix_test.cpp)
gtest_discover_tests(unitTests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

# The Windows build, when there is one, runs under Wine in the tests' own
# prefix (build/wineprefix, scripts/wine-run's).
set(MARVOLAN_WIN_BUILD "" CACHE PATH "Build folder of the mingw-w64 cross build")
set(winBuild "")
if(MARVOLAN_WIN_BUILD AND EXISTS "${MARVOLAN_WIN_BUILD}/CMakeCache.txt")
  set(winBuild "${MARVOLAN_WIN_BUILD}")
  add_test(NAME dialogWine COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/dialog-wine ${winBuild}/marvolan.exe)
  set_tests_properties(dialogWine PROPERTIES RESOURCE_LOCK "report;wine" TIMEOUT 300 LABELS "e2e;wine")
  # The release zip that scripts/release leaves in the Windows build folder.
  add_test(NAME releaseWine COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/release-wine
           ${winBuild}/marvolan-${MARVOLAN_PROGRAM_VERSION}-win64.zip)
  set_tests_properties(releaseWine PROPERTIES RESOURCE_LOCK "report;wine" TIMEOUT 300 LABELS "e2e;wine")
  # Two clones built one after the other give the same release.
  add_test(NAME releaseReproducible COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/release-reproducible)
  set_tests_properties(releaseReproducible PROPERTIES TIMEOUT 900 LABELS "e2e;slow")
endif()

# The install recipes of docs/library.md, as they stand, in a copy of the sources.
if(NOT MARVOLAN_SANITIZE)
  add_test(NAME installRecipe COMMAND ${needs} pkg-config:pkg-config python3-venv:python:ensurepip
           -- ${PROJECT_SOURCE_DIR}/tests/e2e/install-recipe)
  set_tests_properties(installRecipe PROPERTIES TIMEOUT 900 LABELS "e2e;python;slow" SKIP_RETURN_CODE 77)
endif()

# A C program against the shared library, held to C90 (C89) as the header is.
function(addC90Program name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE marvolanShared)
  set_target_properties(${name} PROPERTIES C_STANDARD 90 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${name} PRIVATE -Wall -Wextra -pedantic-errors)
endfunction()

# The C example against the shared library and against the static archive.
addC90Program(readExampleShared ${PROJECT_SOURCE_DIR}/examples/read.c)
add_executable(readExampleStatic ${PROJECT_SOURCE_DIR}/examples/read.c)
target_link_libraries(readExampleStatic PRIVATE marvolanStatic)
set_target_properties(readExampleStatic PROPERTIES C_STANDARD 90 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)

# The georeferencing of a corpus GDAL's own writers make, held against GDAL,
# listgeo, the library, and (with a Windows build) the DLL and marvolan.exe under Wine.
addC90Program(geodump geo/geodump.c)
# A library built with the sanitizers loads only into programs built with them, Python not among them.
if(MARVOLAN_SANITIZE)
  set(pythonLibrary "")
else()
  set(pythonLibrary $<TARGET_FILE:marvolanShared>)
endif()
# Each meaning's C code, JSON token and Python value, on every value each can take.
add_executable(meaningsList meanings/list.cpp)
target_link_libraries(meaningsList PRIVATE marvolanDriver marvolanWarnings)
if(pythonLibrary)
  # The catalogue example on a local Dask cluster of two workers, against a plain loop.
  add_test(NAME daskCatalogue COMMAND ${needs} python3-dask:python:dask python3-distributed:python:distributed
           -- ${PROJECT_SOURCE_DIR}/tests/dask/catalogue ${pythonLibrary} ${PROJECT_SOURCE_DIR})
  set_tests_properties(daskCatalogue PROPERTIES TIMEOUT 600 LABELS python SKIP_RETURN_CODE 77)
  add_test(NAME meanings COMMAND ${PROJECT_SOURCE_DIR}/tests/meanings/agree $<TARGET_FILE:meaningsList>
           ${pythonLibrary} ${PROJECT_SOURCE_DIR}/python)
  set_tests_properties(meanings PROPERTIES LABELS python)
  # The Python package's tests (tests/python/test_*.py), a ctest entry for
  # each case, python.<file>.<case>, as unittest names it: a file's classes
  # are its cases, found here as gtest_discover_tests finds a binary's.
  file(GLOB pythonTests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/python/test_*.py)
  foreach(file ${pythonTests})
    get_filename_component(module ${file} NAME_WE)
    file(STRINGS ${file} cases REGEX "^class [A-Za-z0-9_]+\\((Case|Served|unittest\\.TestCase)\\):")
    foreach(case ${cases})
      string(REGEX REPLACE "^class ([A-Za-z0-9_]+).*" "\\1" case "${case}")
      string(REGEX REPLACE "^test_" "" short ${module})
      add_test(NAME python.${short}.${case} COMMAND ${PROJECT_SOURCE_DIR}/tests/python/run ${module}.${case})
      set_tests_properties(python.${short}.${case} PROPERTIES LABELS python TIMEOUT 300
                           ENVIRONMENT "MARVOLAN_LIBRARY=${pythonLibrary};MARVOLAN_PROGRAM=$<TARGET_FILE:marvolan>")
    endforeach()
  endforeach()
endif()
addC90Program(sourceExample ${PROJECT_SOURCE_DIR}/examples/source.c)
addC90Program(readerExample ${PROJECT_SOURCE_DIR}/examples/reader.c)
addC90Program(placeExample ${PROJECT_SOURCE_DIR}/examples/place.c)
add_test(NAME georeferencing COMMAND ${needs} python3-gdal:python:osgeo.gdal geotiff-bin:listgeo
         python3-rasterio:python:rasterio -- ${PROJECT_SOURCE_DIR}/tests/geo/georeferencing
         $<TARGET_FILE:marvolan> "${pythonLibrary}" $<TARGET_FILE:geodump> $<TARGET_FILE:placeExample> "${winBuild}")
set(georeferencingLabels e2e slow)
if(pythonLibrary)
  list(APPEND georeferencingLabels python)
endif()
if(winBuild)
  list(APPEND georeferencingLabels wine)
endif()
set_tests_properties(georeferencing PROPERTIES RESOURCE_LOCK wine TIMEOUT 600 LABELS "${georeferencingLabels}"
                     SKIP_RETURN_CODE 77)

# The program the end-to-end tests run: the shipped program's sources over
# the tests' driver, whose usual report goes to a folder of each test's own
# (MARVOLAN_TEST_TMP, which the runner sets), never to the user's.
add_executable(testProgram ${PROJECT_SOURCE_DIR}/src/program/main.cpp)
target_link_libraries(testProgram PRIVATE marvolanTestDriver marvolanWarnings)
set_target_properties(testProgram PROPERTIES OUTPUT_NAME marvolan RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(MARVOLAN_STATIC)
  target_link_options(testProgram PRIVATE -static)
endif()

add_executable(e2eTests
  e2e/modes_e2e_test.cpp
  e2e/operators_e2e_test.cpp
  e2e/ownReport_e2e_test.cpp
  e2e/report_e2e_test.cpp
  e2e/seams_e2e_test.cpp
  e2e/sideBySide_e2e_test.cpp
  e2e/streams_e2e_test.cpp
  e2e/library_e2e_test.cpp
  e2e/runner.cpp)
target_include_directories(e2eTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(e2eTests PRIVATE
  MARVOLAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MARVOLAN_NATIVE_EXE="$<TARGET_FILE:testProgram>"
  MARVOLAN_SHIPPED_EXE="$<TARGET_FILE:marvolan>"
  MARVOLAN_STATIC_LIBRARY="$<TARGET_FILE:marvolanStatic>"
  MARVOLAN_LIBRARY="$<TARGET_FILE:marvolanShared>"
  MARVOLAN_BINARY_DIR="${PROJECT_BINARY_DIR}"
  MARVOLAN_SANITIZED=$<BOOL:${MARVOLAN_SANITIZE}>
  MARVOLAN_READ_SHARED="$<TARGET_FILE:readExampleShared>"
  MARVOLAN_SOURCE_EXAMPLE="$<TARGET_FILE:sourceExample>"
  MARVOLAN_READER_EXAMPLE="$<TARGET_FILE:readerExample>"
  MARVOLAN_READ_STATIC="$<TARGET_FILE:readExampleStatic>"
  MARVOLAN_NATIVE_STATIC=$<BOOL:${MARVOLAN_STATIC}>
  MARVOLAN_WIN_BUILD_DIR="${winBuild}")
target_link_libraries(e2eTests PRIVATE marvolanWarnings ${gtestMain})
# A case of both builds is named by the build alone (./native, ./wine), not
# followed by the parameter's bytes.
# The cases that run the Windows build under Wine are the suite wine's, the
# wine build's of each parameterised case, and the DLL's caller; the pip
# install is the package's. Each group is listed on its own, and
# caseProperties.cmake gives it its labels and locks once ctest has listed
# it: what PROPERTIES passes on here cannot hold a list.
set(wineCases "wine.*:*/wine:library.theDllsCallerGetsTheProgramsReportUnderWine")
set(pythonCases "library.thePythonPackageInstallsWithPipAndReadsImages")
gtest_discover_tests(e2eTests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_FILTER "${wineCases}" TEST_LIST e2eWineCases)
gtest_discover_tests(e2eTests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_FILTER "${pythonCases}" TEST_LIST e2ePythonCases)
gtest_discover_tests(e2eTests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_FILTER "-${wineCases}:${pythonCases}" TEST_LIST e2eOtherCases)
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/caseProperties.cmake)

# GoogleTest for the cross build: compiled from Debian's googletest package
# (/usr/src/googletest), since no Windows build of it is packaged. Defines the
# GTest::gtest / GTest::gmock targets and answers find_package(GTest) with them.
set(QEV_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS "${QEV_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${QEV_GOOGLETEST_SOURCE_DIR}: "
                      "install the googletest package (scripts/setup.sh)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${QEV_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# find_package(GTest) in config mode finds the targets defined above.
set(_qev_gtest_config "${CMAKE_BINARY_DIR}/qev-gtest-config")
file(WRITE "${_qev_gtest_config}/GTestConfig.cmake"
     "# Generated: GoogleTest is part of this build (cmake/QevWindowsGTest.cmake).\n"
     "set(GTest_FOUND TRUE)\n")
set(GTest_DIR "${_qev_gtest_config}" CACHE PATH "" FORCE)

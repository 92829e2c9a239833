# Windows dependencies of the cross build.
#
# GLEW: a static library compiled from Debian's glew 2.2.0 source package
# (scripts/fetch-glew-source.sh). GLEW's state is per module, so the plugin DLL
# carries its own copy and calls its own glewInit on the host's context.
set(QEV_GLEW_SOURCE_DIR "${PROJECT_SOURCE_DIR}/third_party/glew-src" CACHE PATH
    "Unpacked Debian glew 2.2.0 source package (scripts/fetch-glew-source.sh)")
if(NOT EXISTS "${QEV_GLEW_SOURCE_DIR}/src/glew.c")
  message(FATAL_ERROR "GLEW sources not found in ${QEV_GLEW_SOURCE_DIR}: "
                      "run scripts/fetch-glew-source.sh (or set QEV_GLEW_SOURCE_DIR)")
endif()
add_library(qev_glew STATIC "${QEV_GLEW_SOURCE_DIR}/src/glew.c")
target_compile_definitions(qev_glew PUBLIC GLEW_STATIC)
target_include_directories(qev_glew SYSTEM PUBLIC "${QEV_GLEW_SOURCE_DIR}/include")
target_link_libraries(qev_glew PUBLIC opengl32)

# GoogleTest for the Windows tests, built from Debian's googletest sources.
if(QEV_BUILD_TESTS)
  include(QevWindowsGTest)
endif()

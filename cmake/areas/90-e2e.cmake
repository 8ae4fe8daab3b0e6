# End-to-end scenarios (the real program under X) and the web application's
# tests, run by ctest beside the C++ tests. Everything that uses the X session
# (its clipboard, key grabs, tray) holds the lock "x11_session".
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE)
  file(GLOB QUILLMARK_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.test.mjs)
  foreach(scenario ${QUILLMARK_E2E_TESTS})
    get_filename_component(name ${scenario} NAME_WE)
    add_test(NAME e2e_${name} COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${scenario}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
    set_tests_properties(e2e_${name} PROPERTIES
      ENVIRONMENT "QUILLMARK_BIN=$<TARGET_FILE:quillmark>;QUILLMARK_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts"
      RESOURCE_LOCK x11_session TIMEOUT 900)
  endforeach()
endif()

if(QUILLMARK_BUILD_UI)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  add_test(NAME ui_vitest COMMAND ${NPM_EXECUTABLE} test --silent WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
  set_tests_properties(ui_vitest PROPERTIES TIMEOUT 900)
endif()

# The embedded web application: built with npm, compressed with Brotli at
# build time and compiled into the program.
add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE Qt6::Core PkgConfig::BROTLI)

target_sources(quillmark_core PRIVATE src/shell/assets.cpp)

set(QM_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QM_GENERATED_DIR})
set(QM_UI_DIR ${CMAKE_SOURCE_DIR}/ui)

set(QM_EMBED_UI ${QUILLMARK_BUILD_UI})
if(QM_EMBED_UI AND NOT (EXISTS ${QM_UI_DIR}/package.json AND EXISTS ${QM_UI_DIR}/package-lock.json))
  message(WARNING "ui/package.json or ui/package-lock.json is missing: the stub page is embedded instead of the web application")
  set(QM_EMBED_UI OFF)
endif()

if(QM_EMBED_UI)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  file(GLOB_RECURSE QM_UI_SOURCES CONFIGURE_DEPENDS ${QM_UI_DIR}/src/* ${QM_UI_DIR}/public/*)
  file(GLOB QM_UI_CONFIG CONFIGURE_DEPENDS ${QM_UI_DIR}/index.html ${QM_UI_DIR}/vite.config.*
    ${QM_UI_DIR}/tsconfig*.json)
  set(QM_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  add_custom_command(OUTPUT ${QM_UI_STAMP} ${QM_UI_DIR}/dist/index.html
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${QM_UI_DIR} -DNPM=${NPM_EXECUTABLE}
            -P ${CMAKE_SOURCE_DIR}/tools/ensure-node-modules.cmake
    COMMAND ${NPM_EXECUTABLE} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${QM_UI_STAMP}
    WORKING_DIRECTORY ${QM_UI_DIR}
    DEPENDS ${QM_UI_SOURCES} ${QM_UI_CONFIG} ${QM_UI_DIR}/package.json ${QM_UI_DIR}/package-lock.json
            ${CMAKE_SOURCE_DIR}/tools/ensure-node-modules.cmake
    COMMENT "Building the web application (npm run build)"
    VERBATIM)
  set(QM_ASSET_DIR ${QM_UI_DIR}/dist)
  set(QM_ASSET_DEPENDS ${QM_UI_STAMP})
else()
  # Lets C++ work go on without node: a page that says the application was not built.
  file(GLOB_RECURSE QM_ASSET_DEPENDS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/ui-stub/*)
  set(QM_ASSET_DIR ${CMAKE_SOURCE_DIR}/tools/ui-stub)
endif()

set(QM_EMBEDDED_ASSETS_CPP ${QM_GENERATED_DIR}/embedded_assets.cpp)
add_custom_command(OUTPUT ${QM_EMBEDDED_ASSETS_CPP}
  COMMAND embed_assets ${QM_ASSET_DIR} ${QM_EMBEDDED_ASSETS_CPP}
  DEPENDS embed_assets ${QM_ASSET_DEPENDS}
  COMMENT "Embedding the web application"
  VERBATIM)
target_sources(quillmark_shell PRIVATE ${QM_EMBEDDED_ASSETS_CPP})

# The tests read a table that the same tool builds from a small fixture tree.
set(QM_FIXTURE_DIR ${CMAKE_SOURCE_DIR}/tests/shell/assets_fixture)
set(QM_FIXTURE_ASSETS_CPP ${QM_GENERATED_DIR}/fixture_assets.cpp)
file(GLOB_RECURSE QM_FIXTURE_FILES CONFIGURE_DEPENDS ${QM_FIXTURE_DIR}/*)
add_custom_command(OUTPUT ${QM_FIXTURE_ASSETS_CPP}
  COMMAND embed_assets ${QM_FIXTURE_DIR} ${QM_FIXTURE_ASSETS_CPP} --prefix fixture
  DEPENDS embed_assets ${QM_FIXTURE_FILES}
  COMMENT "Embedding the asset test fixture"
  VERBATIM)
quillmark_test(assets_test SOURCES tests/shell/assets_test.cpp ${QM_FIXTURE_ASSETS_CPP} LIBS quillmark_core)
target_compile_definitions(assets_test PRIVATE QM_ASSETS_FIXTURE_DIR="${QM_FIXTURE_DIR}")

# The application context: the command grant, the window declaration, the
# default window icon and the context itself.
target_sources(quillmark_core PRIVATE
  config/grant.cpp
  src/shell/window_config.cpp)

# The icon is drawn from one vector drawing; the 16-pixel RGBA copy is
# generated at build time, the bundle icons by tools/make-icons.
add_executable(draw_icon tools/draw_icon.cpp)
target_link_libraries(draw_icon PRIVATE Qt6::Gui)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
set(QM_DEFAULT_ICON_CPP ${CMAKE_BINARY_DIR}/generated/default_icon.cpp)
add_custom_command(OUTPUT ${QM_DEFAULT_ICON_CPP}
  COMMAND draw_icon rgba16 ${QM_DEFAULT_ICON_CPP}
  DEPENDS draw_icon
  COMMENT "Drawing the default window icon"
  VERBATIM)
target_sources(quillmark_shell PRIVATE config/app_context.cpp ${QM_DEFAULT_ICON_CPP})

quillmark_test(grant_test SOURCES tests/config/grant_test.cpp LIBS quillmark_core)
quillmark_test(window_config_test SOURCES tests/shell/window_config_test.cpp LIBS quillmark_core)
quillmark_test(app_context_test SOURCES tests/config/app_context_test.cpp LIBS quillmark_shell)
quillmark_test(icons_test SOURCES tests/config/icons_test.cpp LIBS quillmark_shell)
target_compile_definitions(icons_test PRIVATE QM_ICONS_DIR="${CMAKE_SOURCE_DIR}/icons")

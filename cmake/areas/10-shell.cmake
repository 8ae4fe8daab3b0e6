# The desktop shell: builder, windows, bridge, events, and the start-up.
target_sources(quillmark_core PRIVATE
  src/shell/blob_store.cpp
  src/shell/blob_sweep.cpp
  src/shell/builder.cpp
  src/shell/command_router.cpp
  src/shell/event_hub.cpp
  src/shell/web_engine_switches.cpp
  src/platform/process_posix.cpp
  src/services/event_service.cpp
  src/services/window_service.cpp
  src/services/window_state_service.cpp
  src/services/app_service.cpp)

qt_add_resources(QUILLMARK_PAGE_RESOURCES src/shell/page/page.qrc)
target_sources(quillmark_shell PRIVATE
  src/lib.cpp
  src/shell/shell_app.cpp
  src/shell/web_window.cpp
  src/shell/scheme_handler.cpp
  src/platform/x11/window_hints_x11.cpp
  src/shell/bridge.h)
# Resources live in the executable: a static library would drop their initialiser.
target_sources(quillmark PRIVATE ${QUILLMARK_PAGE_RESOURCES})

quillmark_test(shell_test
  SOURCES tests/shell/blob_store_test.cpp tests/shell/blob_sweep_test.cpp tests/shell/builder_test.cpp tests/shell/command_router_test.cpp tests/shell/event_hub_test.cpp tests/shell/web_engine_switches_test.cpp
          tests/services/window_state_service_test.cpp tests/services/window_service_test.cpp
  LIBS quillmark_core)

quillmark_test(lib_test SOURCES tests/lib_test.cpp LIBS quillmark_shell)
quillmark_test(process_test SOURCES tests/platform/process_test.cpp LIBS quillmark_core)

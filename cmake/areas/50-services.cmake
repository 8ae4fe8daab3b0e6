# The platform services the pages call: SQL, files, clipboard, shortcuts,
# autostart, process, links, and the store and updater that are not available.
target_sources(quillmark_core PRIVATE
  src/services/serial_queue.cpp
  src/services/sql_service.cpp
  src/services/fs_service.cpp
  src/services/autostart_service.cpp
  src/services/process_service.cpp
  src/services/shell_service.cpp
  src/services/opener_service.cpp
  src/services/store_service.cpp
  src/services/updater_service.cpp
  src/platform/key_grabber.cpp)

# Adapters of Qt's GUI and of X11.
target_sources(quillmark_shell PRIVATE
  src/platform/x11/key_grabber_x11.cpp
  src/services/global_shortcut_service.cpp
  src/services/clipboard_service.cpp)

quillmark_test(sql_service_test SOURCES tests/services/sql_service_test.cpp LIBS quillmark_core)
quillmark_test(fs_service_test SOURCES tests/services/fs_service_test.cpp LIBS quillmark_core)
quillmark_test(autostart_service_test SOURCES tests/services/autostart_service_test.cpp LIBS quillmark_core)
quillmark_test(process_service_test SOURCES tests/services/process_service_test.cpp LIBS quillmark_core)
quillmark_test(shell_service_test SOURCES tests/services/shell_service_test.cpp LIBS quillmark_core)
quillmark_test(unavailable_services_test SOURCES tests/services/unavailable_services_test.cpp LIBS quillmark_core)
quillmark_test(global_shortcut_service_test
  SOURCES tests/services/global_shortcut_service_test.cpp tests/platform/key_grabber_test.cpp
  LIBS quillmark_shell)
# On the X server when DISPLAY is set (pasting from another program with xclip), offscreen otherwise.
quillmark_test(clipboard_service_test X11 SOURCES tests/services/clipboard_service_test.cpp LIBS quillmark_shell)
# Real grabs: needs DISPLAY and xdotool, skipped without them.
quillmark_test(key_grabber_x11_test X11 SOURCES tests/platform/x11/key_grabber_x11_test.cpp LIBS quillmark_shell)

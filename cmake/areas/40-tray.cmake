# The tray menu: its texts reader, its logic, and the Qt tray icon.
target_sources(quillmark_core PRIVATE
  src/tray_texts.cpp
  src/tray.cpp)

quillmark_test(tray_texts_test SOURCES tests/tray_texts_test.cpp LIBS quillmark_core)
quillmark_test(tray_test SOURCES tests/tray_test.cpp LIBS quillmark_core)

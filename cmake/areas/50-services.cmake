# The platform services the pages call: SQL, files, clipboard, shortcuts,
# autostart, process, links, and the store and updater that are not available.
target_sources(quillmark_core PRIVATE
  src/services/serial_queue.cpp
  src/services/sql_service.cpp
  src/services/fs_service.cpp)

quillmark_test(sql_service_test SOURCES tests/services/sql_service_test.cpp LIBS quillmark_core)
quillmark_test(fs_service_test SOURCES tests/services/fs_service_test.cpp LIBS quillmark_core)

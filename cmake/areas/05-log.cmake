# The log facility and the "log" plug-in.
target_sources(quillmark_core PRIVATE
  src/common/log.cpp
  src/services/log_service.cpp)

quillmark_test(log_test SOURCES tests/common/log_test.cpp LIBS quillmark_core)
quillmark_test(log_service_test SOURCES tests/services/log_service_test.cpp LIBS quillmark_core)

# The application context: the command grant, the window declaration, the context itself.
target_sources(quillmark_core PRIVATE
  config/grant.cpp)

quillmark_test(grant_test SOURCES tests/config/grant_test.cpp LIBS quillmark_core)

# The clipboard monitor: the cycle and the image files in the core, the X11
# clipboard reader in the shell.
target_sources(quillmark_core PRIVATE
  src/monitor/clipboard_monitor.cpp
  src/monitor/clipboard_image.cpp)
target_sources(quillmark_shell PRIVATE
  src/platform/x11/clipboard_reader_x11.cpp)

quillmark_test(clipboard_monitor_test SOURCES tests/monitor/clipboard_monitor_test.cpp LIBS quillmark_core)
quillmark_test(clipboard_reader_x11_test X11 SOURCES tests/platform/x11/clipboard_reader_x11_test.cpp LIBS quillmark_shell)

# bench/monitor builds and runs it.
add_executable(bench_monitor EXCLUDE_FROM_ALL bench/monitor_bench.cpp)
target_link_libraries(bench_monitor PRIVATE quillmark_shell)

# The tray menu: its texts reader, its logic, and the Qt tray icon.
target_sources(quillmark_core PRIVATE
  src/tray/tray_texts.cpp
  src/tray/tray.cpp)

quillmark_test(tray_texts_test SOURCES tests/tray/tray_texts_test.cpp LIBS quillmark_core)
quillmark_test(tray_test SOURCES tests/tray/tray_test.cpp LIBS quillmark_core)

target_sources(quillmark_shell PRIVATE src/tray/tray_qt.cpp)
quillmark_test(tray_qt_test SOURCES tests/tray/tray_qt_test.cpp LIBS quillmark_shell)

# libFuzzer target for the texts reader (bench/fuzz-tray-texts runs it).
if(QUILLMARK_FUZZ)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(tray_texts_fuzz fuzz/tray_texts_fuzz.cpp src/tray/tray_texts.cpp)
    target_include_directories(tray_texts_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(tray_texts_fuzz PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=undefined)
    target_link_options(tray_texts_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    # A short run in the test suite; bench/fuzz-tray-texts is the long one.
    add_test(NAME tray_texts_fuzz COMMAND tray_texts_fuzz -runs=200000 -dict=${CMAKE_SOURCE_DIR}/fuzz/tray_texts.dict)
  else()
    message(WARNING "QUILLMARK_FUZZ needs clang (and libclang-rt-14-dev); tray_texts_fuzz is not built")
  endif()
endif()

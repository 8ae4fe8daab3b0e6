target_sources(quillmark_shell PRIVATE src/lib.cpp)

target_sources(quillmark_core PRIVATE src/platform/paths.cpp)

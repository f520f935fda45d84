# orv-unzip: lists, tests and extracts ZIP archives with the launcher's reader.
add_executable(orv-unzip ${CMAKE_CURRENT_SOURCE_DIR}/orv-unzip.cpp)
target_link_libraries(orv-unzip PRIVATE orv_unzip orv_platform)
target_compile_definitions(orv-unzip PRIVATE ORV_VERSION="${PROJECT_VERSION}")

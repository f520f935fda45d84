# orv-patch: the launcher's update run without a window.
add_executable(orv-patch ${CMAKE_CURRENT_LIST_DIR}/orv-patch.cpp)
target_link_libraries(orv-patch PRIVATE orv_update)
target_compile_definitions(orv-patch PRIVATE ORV_VERSION="${PROJECT_VERSION}")
